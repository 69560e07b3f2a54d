/*
 * Offers the host's operations as typed functions over one Bridge. Each encodes its parameters,
 * blocks until the call is answered or fails, and hands back that outcome; those that return data
 * go through ask, which adds the decoding. Quit differs: it returns at once and sends its request
 * later from a thread of its own, which the destructor can still call off.
 */
#include "core/bridge/native.h"

#include "core/bridge/records.h"

namespace keln::bridge {
namespace {

// Calls a method without parameters whose result carries data.
template <class T>
Result<T> ask(Bridge& bridge, Method method, Result<T> (*decode)(const std::optional<nlohmann::json>&)) {
  // The decoder runs on this thread before call returns, so it can fill value by reference. Its
  // error comes back as the error of the call, and value is then not used.
  T value{};
  auto called = bridge.call(method, nullptr, [&](const std::optional<nlohmann::json>& result) -> keln::Status {
    auto decoded = decode(result);
    if (!decoded) return errorOf(decoded);
    value = std::move(*decoded);
    return {};
  });
  if (!called) return errorOf(called);
  return value;
}

}  // namespace

Native::Native(Bridge& bridge, std::vector<std::string> languages, std::chrono::milliseconds quitDelay,
               const Clock& clock)
    : b_(bridge), languages_(std::move(languages)), quitDelay_(quitDelay), clock_(clock) {}

Native::~Native() {
  // Cancelling comes before the join, so a quitter still in its delay wakes and ends without
  // sending. One that is past the delay is waited for until its call returns, and the Bridge must
  // live that long.
  lifetime_.cancel();
  std::lock_guard lock(quitMu_);
  quitters_.clear();  // joins
}

Result<TunnelStatus> Native::Status() { return ask<TunnelStatus>(b_, Method::Status, decodeStatusResult); }

keln::Status Native::Connect(std::string_view config, std::string_view location, bool killSwitch, bool autoReconnect) {
  return b_.call(Method::Connect, encodeParams(ConnectParams{.config = std::string(config),
                                                             .location = std::string(location),
                                                             .killSwitch = killSwitch,
                                                             .autoReconnect = autoReconnect}));
}

// With no decoder given, a result in the answer is ignored; success means the host answered
// without an error, not merely that the line was written.
keln::Status Native::Disconnect() { return b_.call(Method::Disconnect); }
keln::Status Native::Install() { return b_.call(Method::Install); }
keln::Status Native::Startup(bool enabled) { return b_.call(Method::Startup, encodeParams(StartupParams{enabled})); }
keln::Status Native::Recovery(bool enabled) { return b_.call(Method::Recovery, encodeParams(RecoveryParams{enabled})); }
keln::Status Native::Open(std::string_view url) {
  return b_.call(Method::Open, encodeParams(OpenParams{std::string(url)}));
}

void Native::Hide() { [[maybe_unused]] auto ignored = b_.call(Method::Hide); }

void Native::Quit() {
  std::lock_guard lock(quitMu_);
  // The due time is worked out on the calling thread, so a slow thread start does not lengthen the
  // delay.
  quitters_.emplace_back([this, due = clock_.now() + quitDelay_] {
    if (!clock_.sleepUntil(lifetime_, due)) return;
    [[maybe_unused]] auto ignored = b_.call(Method::Quit);
  });
}

// A missing or malformed result that the decoder refuses comes back as an error, never as an empty
// string.
Result<std::string> BridgeStore::Load() { return ask<std::string>(b_, Method::Load, decodeLoadResult); }

keln::Status BridgeStore::Save(std::string_view blob) {
  return b_.call(Method::Save, encodeParams(SaveParams{std::string(blob)}));
}

Result<std::vector<std::string>> requestLanguages(Bridge& bridge) {
  return ask<std::vector<std::string>>(bridge, Method::Languages, decodeLanguagesResult);
}

keln::Status announceReady(Bridge& bridge, std::string_view url) {
  return bridge.call(Method::Ready, encodeParams(ReadyParams{std::string(url)}));
}

keln::Status reportFatal(Bridge& bridge) { return bridge.call(Method::Fatal); }

}  // namespace keln::bridge
