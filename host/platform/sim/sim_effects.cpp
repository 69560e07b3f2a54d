/*
 * Turns each effect into one JSON object and passes its text to the sink. effect() opens the
 * object and writes the name, the public method appends its members, and report() closes it, so no
 * method may end the object itself.
 */
#include "host/platform/sim/sim_effects.h"

#include "core/json/writer.h"

namespace keln::host {
namespace {

std::string_view statusName(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::Invalid: return "invalid";
    case ConnectionStatus::Disconnected: return "disconnected";
    case ConnectionStatus::Connecting: return "connecting";
    case ConnectionStatus::Connected: return "connected";
    case ConnectionStatus::Reasserting: return "reasserting";
    case ConnectionStatus::Disconnecting: return "disconnecting";
  }
  // Reached only by a value outside the enumeration; without a default case, the compiler can warn
  // about an enumerator that has no name here.
  return "invalid";
}

// Starts an effect's object; the caller adds its members and reports it.
JsonWriter effect(std::string_view name) {
  JsonWriter out;
  out.beginObject().key("effect").string(name);
  return out;
}

void report(const std::function<void(const std::string&)>& sink, JsonWriter& out) {
  if (sink) sink(out.endObject().take());
}

}  // namespace

void SimEffects::window(bool visible) const { report(sink, effect("window").key("visible").boolean(visible)); }
void SimEffects::load(std::string_view url) const { report(sink, effect("load").key("url").string(url)); }
void SimEffects::alert(std::string_view text) const { report(sink, effect("alert").key("text").string(text)); }
void SimEffects::open(std::string_view url) const { report(sink, effect("open").key("url").string(url)); }
void SimEffects::startup(bool enabled) const { report(sink, effect("startup").key("enabled").boolean(enabled)); }
void SimEffects::about(std::string_view name, std::string_view version) const {
  report(sink, effect("about").key("name").string(name).key("version").string(version));
}
void SimEffects::tunnel(ConnectionStatus status) const {
  report(sink, effect("tunnel").key("status").string(statusName(status)));
}
void SimEffects::terminate() const {
  // Needs a variable because report() takes a non-const reference, which cannot bind to the
  // temporary that effect() returns; no chained call supplies one here.
  auto out = effect("terminate");
  report(sink, out);
}

}  // namespace keln::host
