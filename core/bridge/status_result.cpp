// The "status" result: written by the host, read by the core.
#include "core/bridge/records.h"

namespace keln::bridge {
namespace {

using Json = nlohmann::json;

namespace name {
// The writer and the reader share these names, so a spelling changed here changes both directions
// at once.
constexpr std::string_view installed = "installed";
constexpr std::string_view running = "running";
constexpr std::string_view rx = "rx";
constexpr std::string_view tx = "tx";
constexpr std::string_view handshake = "handshake";
constexpr std::string_view started = "started";
constexpr std::string_view location = "location";
constexpr std::string_view killSwitch = "killSwitch";
constexpr std::string_view error = "error";  // read, never written by the host
}  // namespace name

Error wrongType(const std::string& member, const char* expected) {
  // For "rx" this reads: cannot decode status member "rx": expected a non-negative integer.
  return Error("cannot decode status member \"" + member + "\": expected " + expected);
}

// As in the other readers here, null succeeds without touching out, so the caller's default stays,
// and out is written only once the value has passed its check.
Status readBool(const Json& value, const std::string& member, bool& out) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return std::unexpected(wrongType(member, "a boolean"));
  out = value.get<bool>();
  return {};
}

Status readCounter(const Json& value, const std::string& member, std::uint64_t& out) {
  if (value.is_null()) return {};
  // Parsed text gives 7 the unsigned type, while -1, 7.0 and "7" are refused. The default 0 in
  // StatusResult is a signed JSON number, so it passes only after a trip through text, not when
  // handed over directly.
  if (!value.is_number_unsigned()) return std::unexpected(wrongType(member, "a non-negative integer"));
  out = value.get<std::uint64_t>();
  return {};
}

Status readString(const Json& value, const std::string& member, std::string& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return std::unexpected(wrongType(member, "a string"));
  out = value.get<std::string>();
  return {};
}

Status readTime(const Json& value, const std::string& member, Time& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return std::unexpected(wrongType(member, "an RFC 3339 date-time"));
  auto parsed = parseRfc3339(value.get_ref<const std::string&>());
  // Text that is no date-time returns the parser's own error, without the member's name that
  // wrongType would add.
  if (!parsed) return errorOf(parsed);
  out = *parsed;
  return {};
}

// Picks the reader by the member's name. A name that matches nothing counts as success, so the
// host can add members without breaking this side.
Status readMember(const std::string& member, const Json& value, TunnelStatus& status) {
  if (member == name::installed) return readBool(value, member, status.Installed);
  if (member == name::running) return readBool(value, member, status.Running);
  if (member == name::rx) return readCounter(value, member, status.RX);
  if (member == name::tx) return readCounter(value, member, status.TX);
  if (member == name::handshake) return readTime(value, member, status.Handshake);
  if (member == name::started) return readTime(value, member, status.Started);
  if (member == name::location) return readString(value, member, status.Location);
  if (member == name::killSwitch) return readBool(value, member, status.KillSwitch);
  if (member == name::error) return readString(value, member, status.Error);
  return {};
}

}  // namespace

Json encodeStatusResult(const StatusResult& status) {
  Json result = Json::object();
  result[name::installed] = status.installed;
  result[name::running] = status.running;
  // The counters and the handshake are copied as the JSON values they are, with no check of their
  // type here; a mistyped one shows only when decodeStatusResult refuses it.
  result[name::rx] = status.rx;
  result[name::tx] = status.tx;
  result[name::killSwitch] = status.killSwitch;
  result[name::location] = status.location;
  result[name::started] = formatRfc3339(status.started);
  result[name::handshake] = status.handshake;
  return result;
}

Result<TunnelStatus> decodeStatusResult(const std::optional<Json>& result) {
  if (!result) return fail("unexpected end of JSON input");
  TunnelStatus status;
  // A null result succeeds with every field at its default, unlike a missing one.
  if (result->is_null()) return status;
  if (!result->is_object()) return fail("cannot decode status: expected an object");
  for (const auto& [member, value] : result->items()) {
    // The members come in key order, so if "rx" and "tx" are both mistyped the error names "rx".
    // What was read before the failure is dropped with the local status.
    if (auto read = readMember(member, value, status); !read) return errorOf(read);
  }
  return status;
}

}  // namespace keln::bridge
