/*
 * Turns saved tunnel configurations into JSON and back. Writing streams a record member by member;
 * reading checks the member names with expectMembers, then the type and size of the values, and
 * returns either a complete record or the first failure. The name check has to come first, because
 * the value readers use at(), which throws on a missing member. The names written and the names
 * demanded must stay the same, or a saved record no longer reads back.
 */
#include "tunnel/protocol/manager_record.h"

#include <algorithm>

#include "core/json/writer.h"

namespace keln::tunnel {
namespace {

using json = nlohmann::json;

// The bound counts bytes, not characters, and is inclusive: with a bound of 255, a text of 255
// bytes passes and one of 256 fails. There is no lower bound, so an empty text passes.
Result<std::string> readText(const json& object, std::string_view name, std::size_t maxBytes) {
  const auto& value = object.at(std::string(name));
  if (!value.is_string()) return fail(std::string(name) + " must be a string");
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > maxBytes) return fail(std::string(name) + " is longer than " + std::to_string(maxBytes) + " bytes");
  return text;
}

// Takes a JSON boolean and nothing that resembles one: 1 or the string "true" fails instead of
// being converted.
Result<bool> readBoolean(const json& object, std::string_view name) {
  const auto& value = object.at(std::string(name));
  if (!value.is_boolean()) return fail(std::string(name) + " must be true or false");
  return value.get<bool>();
}

// Called by readManager for a protocol that is not null. The three network flags are required like
// the rest, so a peer that leaves one out is refused rather than given the record's default of
// false.
Result<TunnelProtocolRecord> readProtocol(const json& value) {
  if (!value.is_object()) return fail("protocol must be an object or null");
  if (auto ok = expectMembers(value, "protocol",
                              {"providerBundleIdentifier", "serverAddress", "providerConfiguration",
                               "includeAllNetworks", "excludeLocalNetworks", "enforceRoutes"});
      !ok) {
    return errorOf(ok);
  }
  TunnelProtocolRecord protocol;
  auto provider = readText(value, "providerBundleIdentifier", maxIdentifierBytes);
  if (!provider) return errorOf(provider);
  auto server = readText(value, "serverAddress", maxTextBytes);
  if (!server) return errorOf(server);
  auto includeAll = readBoolean(value, "includeAllNetworks");
  if (!includeAll) return errorOf(includeAll);
  auto excludeLocal = readBoolean(value, "excludeLocalNetworks");
  if (!excludeLocal) return errorOf(excludeLocal);
  auto enforce = readBoolean(value, "enforceRoutes");
  if (!enforce) return errorOf(enforce);
  const auto& configuration = value.at("providerConfiguration");
  if (!configuration.is_object()) return fail("providerConfiguration must be an object");
  // The configuration has no fixed members, so its size as serialised by toJson is what bounds it:
  // 16384 bytes pass, 16385 fail.
  if (toJson(configuration).size() > maxProviderConfigurationBytes)
    return fail("providerConfiguration is larger than 16 KiB");
  protocol.providerBundleIdentifier = std::move(*provider);
  protocol.serverAddress = std::move(*server);
  protocol.providerConfiguration = configuration;
  protocol.includeAllNetworks = *includeAll;
  protocol.excludeLocalNetworks = *excludeLocal;
  protocol.enforceRoutes = *enforce;
  return protocol;
}

}  // namespace

// Missing names are looked for first, so an object that both lacks a member and has a stray one is
// reported as lacking it. Only names are checked; the caller must already know that this is an
// object and must check the values itself.
Status expectMembers(const json& object, std::string_view what, const std::vector<std::string_view>& required,
                     const std::vector<std::string_view>& optional) {
  for (const auto name : required) {
    if (!object.contains(name)) return fail(std::string(what) + " lacks the member " + std::string(name));
  }
  for (const auto& [name, value] : object.items()) {
    if (std::ranges::find(required, name) == required.end() && std::ranges::find(optional, name) == optional.end()) {
      // The name comes from the peer, so it is dumped as a JSON string limited to ASCII: a line
      // feed in it shows up as \n and cannot break the message apart.
      return fail(std::string(what) + " has an unknown member " + json(name).dump(-1, ' ', true));
    }
  }
  return {};
}

void writeManager(JsonWriter& out, const TunnelManagerRecord& manager) {
  out.beginObject();
  out.key("identifier").string(manager.identifier);
  out.key("localizedDescription").string(manager.localizedDescription);
  out.key("enabled").boolean(manager.enabled);
  out.key("onDemandEnabled").boolean(manager.onDemandEnabled);
  // Written even when there is no protocol, as null, because readManager refuses an object that
  // lacks the member.
  out.key("protocol");
  if (const auto& protocol = manager.protocol) {
    out.beginObject();
    out.key("providerBundleIdentifier").string(protocol->providerBundleIdentifier);
    out.key("serverAddress").string(protocol->serverAddress);
    out.key("providerConfiguration").value(protocol->providerConfiguration);
    out.key("includeAllNetworks").boolean(protocol->includeAllNetworks);
    out.key("excludeLocalNetworks").boolean(protocol->excludeLocalNetworks);
    out.key("enforceRoutes").boolean(protocol->enforceRoutes);
    out.endObject();
  } else {
    out.null();
  }
  out.endObject();
}

// The inverse of writeManager. An empty identifier is accepted, since that is how a manager not
// saved yet is marked.
Result<TunnelManagerRecord> readManager(const json& value) {
  if (!value.is_object()) return fail("manager must be an object");
  if (auto ok = expectMembers(value, "manager",
                              {"identifier", "localizedDescription", "enabled", "onDemandEnabled", "protocol"});
      !ok) {
    return errorOf(ok);
  }
  TunnelManagerRecord manager;
  auto identifier = readText(value, "identifier", maxIdentifierBytes);
  if (!identifier) return errorOf(identifier);
  auto description = readText(value, "localizedDescription", maxTextBytes);
  if (!description) return errorOf(description);
  auto enabled = readBoolean(value, "enabled");
  if (!enabled) return errorOf(enabled);
  auto onDemand = readBoolean(value, "onDemandEnabled");
  if (!onDemand) return errorOf(onDemand);
  manager.identifier = std::move(*identifier);
  manager.localizedDescription = std::move(*description);
  manager.enabled = *enabled;
  manager.onDemandEnabled = *onDemand;
  // Null leaves the optional empty. Anything else has to pass readProtocol in full, and a failure
  // there fails the whole manager.
  if (const auto& protocol = value.at("protocol"); !protocol.is_null()) {
    auto read = readProtocol(protocol);
    if (!read) return errorOf(read);
    manager.protocol = std::move(*read);
  }
  return manager;
}

}  // namespace keln::tunnel
