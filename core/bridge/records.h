#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/interfaces/tunnel_status.h"

// What the bridge's methods carry: each method's parameters (the core encodes them, the host
// decodes them) and the results that hold data (the host encodes them, the core decodes them).
// A method that is not named here takes no parameters, or answers null.
namespace keln::bridge {

// "connect": the tunnel to start.
struct ConnectParams {
  std::string config;  // the WireGuard configuration
  std::string location;
  bool killSwitch = true;
  bool autoReconnect = true;
  friend bool operator==(const ConnectParams&, const ConnectParams&) = default;
};
nlohmann::json encodeParams(const ConnectParams& params);
// Refused unless "config" and "location" are strings; a flag that is missing or not a Boolean
// reads as true.
Result<ConnectParams> decodeConnectParams(const nlohmann::json& params);

// "save": the persisted record's bytes, base64 on the wire.
struct SaveParams {
  std::string data;
  friend bool operator==(const SaveParams&, const SaveParams&) = default;
};
nlohmann::json encodeParams(const SaveParams& params);
// Refused unless "data" is strict base64: standard alphabet, padded, nothing else.
Result<SaveParams> decodeSaveParams(const nlohmann::json& params);

// "open": a page for the system's browser.
struct OpenParams {
  std::string url;
  friend bool operator==(const OpenParams&, const OpenParams&) = default;
};
nlohmann::json encodeParams(const OpenParams& params);
// Refused unless "url" is a string.
Result<OpenParams> decodeOpenParams(const nlohmann::json& params);

// "ready": the address of the core's page.
struct ReadyParams {
  std::string url;
  friend bool operator==(const ReadyParams&, const ReadyParams&) = default;
};
nlohmann::json encodeParams(const ReadyParams& params);
// Refused unless "url" is a string.
Result<ReadyParams> decodeReadyParams(const nlohmann::json& params);

// "startup": start at login or no longer.
struct StartupParams {
  bool enabled = false;
  friend bool operator==(const StartupParams&, const StartupParams&) = default;
};
nlohmann::json encodeParams(const StartupParams& params);
// Never refused: enabled only by the Boolean true.
StartupParams decodeStartupParams(const nlohmann::json& params);

// "recovery": whether the host restarts a tunnel that dropped.
struct RecoveryParams {
  bool enabled = true;
  friend bool operator==(const RecoveryParams&, const RecoveryParams&) = default;
};
nlohmann::json encodeParams(const RecoveryParams& params);
// Never refused: enabled unless "enabled" is the Boolean false.
RecoveryParams decodeRecoveryParams(const nlohmann::json& params);

// "languages": the user's preferred languages, most preferred first. A null element reads as
// the empty text, a null result as none.
nlohmann::json encodeLanguagesResult(const std::vector<std::string>& languages);
Result<std::vector<std::string>> decodeLanguagesResult(const std::optional<nlohmann::json>& result);

// "load": the persisted record's bytes, base64 on the wire; empty when nothing is stored (a null
// result reads so too).
nlohmann::json encodeLoadResult(std::string_view bytes);
Result<std::string> decodeLoadResult(const std::optional<nlohmann::json>& result);

// The handshake time of a tunnel that has had none.
inline constexpr std::string_view noHandshake = "0001-01-01T00:00:00Z";

// "status", as the host writes it. The statistics are the tunnel's own values, passed on as
// its extension wrote them: large integers keep every digit, other types stay what they are.
struct StatusResult {
  bool installed = false;
  bool running = false;
  nlohmann::json rx = 0;
  nlohmann::json tx = 0;
  bool killSwitch = false;
  std::string location;
  Time started;
  nlohmann::json handshake = std::string(noHandshake);
  friend bool operator==(const StatusResult&, const StatusResult&) = default;
};
nlohmann::json encodeStatusResult(const StatusResult& status);
// As the core reads it: null or an object; members typed strictly, null leaving the default,
// unknown ones ignored; date-times as RFC 3339 text. Any other type fails the whole answer.
Result<TunnelStatus> decodeStatusResult(const std::optional<nlohmann::json>& result);

}  // namespace keln::bridge
