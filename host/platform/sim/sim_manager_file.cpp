/*
 * Turns saved tunnel configurations into a JSON document and back. Writing builds the whole text
 * first, puts it in a neighbouring file and renames that over the target. Reading is strict: one
 * entry with a missing or mistyped member fails the whole read, so a caller never gets a partial
 * list. The two directions must stay in step, because a member that reading requires but writing
 * leaves out would make the program's own files unreadable.
 */
#include "host/platform/sim/sim_manager_file.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace keln::host {
namespace {

using Json = nlohmann::json;

// An absent bundle identifier is written as null rather than left out, since protocolFrom requires
// the member to be there.
Json protocolJson(const TunnelProtocol& protocol) {
  return {
      {"kind", protocol.kind == ProtocolKind::TunnelProvider ? "tunnelProvider" : "other"},
      {"providerBundleIdentifier",
       protocol.providerBundleIdentifier ? Json(*protocol.providerBundleIdentifier) : Json(nullptr)},
      {"serverAddress", protocol.serverAddress},
      {"providerConfiguration", protocol.providerConfiguration},
      {"includeAllNetworks", protocol.includeAllNetworks},
      {"excludeLocalNetworks", protocol.excludeLocalNetworks},
      {"enforceRoutes", protocol.enforceRoutes},
  };
}

Json managerJson(const TunnelManager& manager) {
  return {
      {"identifier", manager.identifier},
      {"localizedDescription", manager.localizedDescription},
      {"enabled", manager.enabled},
      {"onDemandEnabled", manager.onDemandEnabled},
      {"protocol", manager.protocolConfiguration ? protocolJson(*manager.protocolConfiguration) : Json(nullptr)},
  };
}

// Sets `out` only when the member exists with the right JSON type. Checking first keeps `get` from
// throwing on a mismatch. Every T but bool is treated as a string, so a number would need a branch
// of its own.
template <class T>
bool read(const Json& object, const char* key, T& out) {
  const auto member = object.find(key);
  if (member == object.end()) return false;
  if constexpr (std::is_same_v<T, bool>) {
    if (!member->is_boolean()) return false;
  } else {
    if (!member->is_string()) return false;
  }
  out = member->get<T>();
  return true;
}

std::optional<TunnelProtocol> protocolFrom(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  TunnelProtocol protocol;
  std::string kind;
  // An unknown kind fails the read instead of becoming Other, which a later save would write back
  // as "other".
  if (!read(json, "kind", kind) || (kind != "tunnelProvider" && kind != "other")) return std::nullopt;
  protocol.kind = kind == "tunnelProvider" ? ProtocolKind::TunnelProvider : ProtocolKind::Other;
  const auto identifier = json.find("providerBundleIdentifier");
  if (identifier == json.end() || !(identifier->is_null() || identifier->is_string())) return std::nullopt;
  if (identifier->is_string()) protocol.providerBundleIdentifier = identifier->get<std::string>();
  const auto configuration = json.find("providerConfiguration");
  if (configuration == json.end() || !configuration->is_object()) return std::nullopt;
  protocol.providerConfiguration = *configuration;
  if (!read(json, "serverAddress", protocol.serverAddress) ||
      !read(json, "includeAllNetworks", protocol.includeAllNetworks) ||
      !read(json, "excludeLocalNetworks", protocol.excludeLocalNetworks) ||
      !read(json, "enforceRoutes", protocol.enforceRoutes)) {
    return std::nullopt;
  }
  return protocol;
}

std::optional<TunnelManager> managerFrom(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  TunnelManager manager;
  // An empty identifier is refused because the store takes it to mean a configuration not saved
  // yet.
  if (!read(json, "identifier", manager.identifier) || manager.identifier.empty() ||
      !read(json, "localizedDescription", manager.localizedDescription) || !read(json, "enabled", manager.enabled) ||
      !read(json, "onDemandEnabled", manager.onDemandEnabled)) {
    return std::nullopt;
  }
  const auto protocol = json.find("protocol");
  if (protocol == json.end()) return std::nullopt;
  if (!protocol->is_null()) {
    manager.protocolConfiguration = protocolFrom(*protocol);
    if (!manager.protocolConfiguration) return std::nullopt;
  }
  return manager;
}

}  // namespace

Result<std::vector<TunnelManager>> readManagerFile(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::exists(file, error)) {
    // `exists` also returns false when the lookup itself fails; the error code tells that apart
    // from a missing file.
    if (error) return fail("cannot look for " + file.string() + ": " + error.message());
    return std::vector<TunnelManager>{};
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // An empty file passes this check, since inserting no characters marks `text` as failed and not
  // `in`; it is refused below as invalid JSON.
  if (!in) return fail("cannot read " + file.string());
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so ends in the error below.
  const auto document = Json::parse(text.str(), nullptr, false);
  const auto list = document.is_object() ? document.find("managers") : document.end();
  if (document.is_discarded() || list == document.end() || !list->is_array()) {
    return fail(file.string() + " is not a list of saved configurations");
  }
  std::vector<TunnelManager> managers;
  for (const auto& entry : *list) {
    auto manager = managerFrom(entry);
    if (!manager) return fail(file.string() + " holds a configuration that cannot be read");
    managers.push_back(std::move(*manager));
  }
  return managers;
}

Status writeManagerFile(const std::filesystem::path& file, const std::vector<TunnelManager>& managers) {
  Json list = Json::array();
  for (const auto& manager : managers) list.push_back(managerJson(manager));
  // The replace handler puts a replacement character where a string holds invalid UTF-8, instead
  // of letting `dump` throw.
  const auto text = Json{{"managers", std::move(list)}}.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";

  auto partial = file;
  // `+=` appends to the file name without a separator, so the partial file lies in the target's
  // own folder.
  partial += ".partial";
  {
    // The block closes the stream before the rename. Flushing first brings write errors out while
    // the target is still untouched.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return fail("cannot write " + partial.string());
  }
  std::error_code error;
  std::filesystem::rename(partial, file, error);
  if (error) return fail("cannot replace " + file.string() + ": " + error.message());
  return {};
}

}  // namespace keln::host
