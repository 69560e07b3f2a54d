/*
 * Reads the tunnel's status from the host's JSON answer, starting from a default TunnelStatus and
 * overwriting it member by member. Each known name leads to a reader for its type, and the readers
 * share one convention: null succeeds and leaves the field alone, a wrong type is an error, and a
 * right one is stored. The first error ends the decoding, and no partial status is returned.
 */
#include "core/bridge/tunnel_status.h"

namespace keln {
namespace {

Error wrongType(const std::string& member, const char* expected) {
  return Error("cannot decode status member \"" + member + "\": expected " + expected);
}

Status readBool(const nlohmann::json& value, const std::string& member, bool& out) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return std::unexpected(wrongType(member, "a boolean"));
  out = value.get<bool>();
  return {};
}

Status readCounter(const nlohmann::json& value, const std::string& member, std::uint64_t& out) {
  if (value.is_null()) return {};
  // Parsed text gives 0 and 7 the unsigned type; -1, 1.5 and "7" fail here.
  if (!value.is_number_unsigned()) return std::unexpected(wrongType(member, "a non-negative integer"));
  out = value.get<std::uint64_t>();
  return {};
}

Status readString(const nlohmann::json& value, const std::string& member, std::string& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return std::unexpected(wrongType(member, "a string"));
  out = value.get<std::string>();
  return {};
}

Status readTime(const nlohmann::json& value, const std::string& member, Time& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return std::unexpected(wrongType(member, "an RFC 3339 date-time"));
  auto parsed = parseRfc3339(value.get_ref<const std::string&>());
  // The parser's error goes up as it is, without the member's name.
  if (!parsed) return errorOf(parsed);
  out = *parsed;
  return {};
}

}  // namespace

Result<TunnelStatus> decodeTunnelStatus(const std::optional<nlohmann::json>& result) {
  if (!result) return fail("unexpected end of JSON input");
  TunnelStatus status;
  if (result->is_null()) return status;
  if (!result->is_object()) return fail("cannot decode status: expected an object");
  for (const auto& [member, value] : result->items()) {
    // Starts as success, so a name that matches no branch below is passed over.
    Status read;
    if (member == "installed")
      read = readBool(value, member, status.Installed);
    else if (member == "running")
      read = readBool(value, member, status.Running);
    else if (member == "rx")
      read = readCounter(value, member, status.RX);
    else if (member == "tx")
      read = readCounter(value, member, status.TX);
    else if (member == "handshake")
      read = readTime(value, member, status.Handshake);
    else if (member == "started")
      read = readTime(value, member, status.Started);
    else if (member == "location")
      read = readString(value, member, status.Location);
    else if (member == "killSwitch")
      read = readBool(value, member, status.KillSwitch);
    else if (member == "error")
      read = readString(value, member, status.Error);
    if (!read) return errorOf(read);
  }
  return status;
}

}  // namespace keln
