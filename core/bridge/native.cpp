#include "core/bridge/native.h"

#include "core/base/encoding.h"
#include "core/bridge/tunnel_status.h"

namespace keln::bridge {

Native::Native(Bridge& bridge, std::vector<std::string> languages, std::chrono::milliseconds quitDelay,
               const Clock& clock)
    : b_(bridge), languages_(std::move(languages)), quitDelay_(quitDelay), clock_(clock) {}

Native::~Native() {
  lifetime_.cancel();
  std::lock_guard lock(quitMu_);
  quitters_.clear();  // joins
}

Result<TunnelStatus> Native::Status() {
  TunnelStatus status;
  auto called = b_.call("status", nullptr, [&](const std::optional<nlohmann::json>& result) -> keln::Status {
    auto decoded = decodeTunnelStatus(result);
    if (!decoded) return errorOf(decoded);
    status = std::move(*decoded);
    return {};
  });
  if (!called) return errorOf(called);
  return status;
}

keln::Status Native::Connect(std::string_view config, std::string_view location, bool killSwitch, bool autoReconnect) {
  return b_.call(
      "connect",
      {{"autoReconnect", autoReconnect}, {"config", config}, {"killSwitch", killSwitch}, {"location", location}});
}

keln::Status Native::Disconnect() { return b_.call("disconnect"); }
keln::Status Native::Install() { return b_.call("install"); }
keln::Status Native::Startup(bool enabled) { return b_.call("startup", {{"enabled", enabled}}); }
keln::Status Native::Recovery(bool enabled) { return b_.call("recovery", {{"enabled", enabled}}); }
keln::Status Native::Open(std::string_view url) { return b_.call("open", {{"url", url}}); }

void Native::Hide() { [[maybe_unused]] auto ignored = b_.call("hide"); }

void Native::Quit() {
  std::lock_guard lock(quitMu_);
  quitters_.emplace_back([this, due = clock_.now() + quitDelay_] {
    if (!clock_.sleepUntil(lifetime_, due)) return;
    [[maybe_unused]] auto ignored = b_.call("quit");
  });
}

Result<std::string> BridgeStore::Load() {
  std::string blob;
  auto called = b_.call("load", nullptr, [&](const std::optional<nlohmann::json>& result) -> keln::Status {
    if (!result) return fail("unexpected end of JSON input");
    if (result->is_null()) return {};
    if (!result->is_string()) return fail("cannot decode stored data: expected base64 text");
    auto decoded = base64Decode(result->get_ref<const std::string&>());
    if (!decoded) return errorOf(decoded);
    blob = std::move(*decoded);
    return {};
  });
  if (!called) return errorOf(called);
  return blob;
}

keln::Status BridgeStore::Save(std::string_view blob) { return b_.call("save", {{"data", base64Encode(blob)}}); }

Result<std::vector<std::string>> requestLanguages(Bridge& bridge) {
  std::vector<std::string> languages;
  auto called = bridge.call("languages", nullptr, [&](const std::optional<nlohmann::json>& result) -> keln::Status {
    if (!result) return fail("unexpected end of JSON input");
    if (result->is_null()) return {};
    if (!result->is_array()) return fail("cannot decode languages: expected an array of strings");
    for (const auto& element : *result) {
      if (element.is_null()) {
        languages.emplace_back();
      } else if (element.is_string()) {
        languages.push_back(element.get<std::string>());
      } else {
        return fail("cannot decode languages: expected an array of strings");
      }
    }
    return {};
  });
  if (!called) return errorOf(called);
  return languages;
}

}  // namespace keln::bridge
