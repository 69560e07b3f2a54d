/*
 * Answers one decoded request at a time: handle passes it to dispatch, which picks a method by
 * name, and turns the result or refusal into the answer line. The methods check the shape of the
 * parameters first, then the saved configuration, and only then act on the store or the
 * controller. Requests about one configuration share namedManager, which looks it up and copies
 * it. The store is guarded by storeMu_, which is not held during calls to the controller.
 */
#include "tunnel/daemon/service.h"

#include "core/base/encoding.h"
#include "core/json/writer.h"
#include "tunnel/config/wireguard_config.h"

namespace keln::tunnel {
namespace {

using json = nlohmann::json;

constexpr std::size_t maxMessageBytes = 4096;
// Base64 turns each started group of 3 bytes into 4 characters: 4096 bytes make 1366 groups, so
// 5464 characters. Without the + 2 the division would drop the last, partial group and give 5460.
constexpr std::size_t maxMessageBase64 = (maxMessageBytes + 2) / 3 * 4;
constexpr std::string_view statsMessage = "stats";

using Refusal = Service::Refusal;

std::unexpected<Refusal> refuse(ErrorCode code, std::string text) {
  return std::unexpected(Refusal{code, std::move(text)});
}
std::unexpected<Refusal> invalid(const Error& error) { return refuse(ErrorCode::InvalidRequest, error.text); }
std::unexpected<Refusal> invalid(std::string text) { return refuse(ErrorCode::InvalidRequest, std::move(text)); }
std::unexpected<Refusal> notFound() {
  return refuse(ErrorCode::NotFound, "no saved tunnel configuration has this identifier");
}

Result<std::string> stringParam(const json& params, std::string_view name) {
  // at() throws when the member is absent, so callers run expectMembers with this name first.
  const auto& value = params.at(std::string(name));
  if (!value.is_string()) return fail(std::string(name) + " must be a string");
  return value.get<std::string>();
}

std::string managerResult(const TunnelManagerRecord& manager) {
  JsonWriter out;
  out.beginObject().key("manager");
  writeManager(out, manager);
  out.endObject();
  return out.take();
}

constexpr std::string_view emptyResult = "{}";

}  // namespace

// Success and refusal both carry the request's ID, so the client can match the answer. A refusal
// leaves startWatching false.
Service::Outcome Service::handle(const Request& request) {
  bool startWatching = false;
  auto result = dispatch(request, startWatching);
  if (result) return {encodeResult(request.id, *result), startWatching};
  return {encodeError(RequestError{request.id, result.error().code, std::move(result.error().message)}), false};
}

Service::Reply Service::dispatch(const Request& request, bool& startWatching) {
  const auto& name = request.method;
  const auto& params = request.params;
  if (name == method::activate) return activate(params);
  if (name == method::loadAll) return loadAll(params);
  if (name == method::save) return save(params);
  if (name == method::load) return load(params);
  if (name == method::status) return status(params);
  if (name == method::start) return start(params);
  if (name == method::stop) return stop(params);
  if (name == method::message) return message(params);
  if (name == method::watch) {
    if (auto ok = expectMembers(params, "params", {}); !ok) return invalid(ok.error());
    // Service keeps no list of watchers. It raises this flag, and the caller of handle has to act
    // on it.
    startWatching = true;
    return std::string(emptyResult);
  }
  // Dumping the name as JSON quotes it and escapes control and non-ASCII characters, so the
  // message stays plain ASCII on one line.
  return refuse(ErrorCode::UnknownMethod, "unknown method " + json(name).dump(-1, ' ', true));
}

Service::Reply Service::activate(const json& params) {
  if (auto ok = expectMembers(params, "params", {"identifier"}); !ok) return invalid(ok.error());
  auto identifier = stringParam(params, "identifier");
  if (!identifier) return invalid(identifier.error());
  // The identifier is compared exactly. Nothing is recorded, so activating again gives the same
  // answer.
  if (*identifier != providerIdentifier_)
    return refuse(ErrorCode::Refused, "keln-tunneld provides no extension with this identifier");
  // Installed and running is all activation means here: nothing waits for approval.
  return std::string(R"({"outcome":"completed"})");
}

Service::Reply Service::loadAll(const json& params) {
  if (auto ok = expectMembers(params, "params", {}); !ok) return invalid(ok.error());
  JsonWriter out;
  out.beginObject().key("managers").beginArray();
  {
    // The lock covers just the walk through the list, so a save cannot replace the vector under
    // the loop.
    std::lock_guard lock(storeMu_);
    for (const auto& manager : store_.managers()) writeManager(out, manager);
  }
  out.endArray().endObject();
  return out.take();
}

Service::Reply Service::save(const json& params) {
  if (auto ok = expectMembers(params, "params", {"manager"}); !ok) return invalid(ok.error());
  auto manager = readManager(params.at("manager"));
  if (!manager) return invalid(manager.error());
  // Held from the checks to the end of the save, so that no other request can change the list in
  // between.
  std::lock_guard lock(storeMu_);
  // The store refuses an unknown identifier too, but its plain error would reach the client as
  // Failed. Checking here gives NotFound.
  if (!manager->identifier.empty() && !store_.find(manager->identifier)) {
    return notFound();
  }
  // A full list is a refusal of a valid request, not a failure of the system.
  if (manager->identifier.empty() && store_.managers().size() >= ManagerStore::maxManagers) {
    return refuse(ErrorCode::Refused, "at most 64 tunnel configurations can be saved");
  }
  // With both cases above ruled out, an error here comes from making the identifier or writing the
  // file, hence Failed.
  auto saved = store_.save(std::move(*manager));
  if (!saved) return refuse(ErrorCode::Failed, saved.error().text);
  return managerResult(*saved);
}

// `others` names the members required besides "manager": start passes "options", so both are
// expected. Callers can then read theirs with at().
std::expected<TunnelManagerRecord, Refusal> Service::namedManager(const json& params,
                                                                  const std::vector<std::string_view>& others) {
  std::vector<std::string_view> required{"manager"};
  required.insert(required.end(), others.begin(), others.end());
  if (auto ok = expectMembers(params, "params", required); !ok) return invalid(ok.error());
  auto identifier = stringParam(params, "manager");
  if (!identifier) return invalid(identifier.error());
  std::lock_guard lock(storeMu_);
  const auto* manager = store_.find(*identifier);
  if (!manager) return notFound();
  // Returns a copy, since the pointer from find is good only while the lock keeps the list
  // unchanged.
  return *manager;
}

Service::Reply Service::load(const json& params) {
  auto manager = namedManager(params);
  if (!manager) return errorOf(manager);
  return managerResult(*manager);
}

Service::Reply Service::status(const json& params) {
  auto manager = namedManager(params);
  if (!manager) return errorOf(manager);
  auto state = controller_.state(manager->identifier);
  // A configuration that is switched off, or has no protocol, cannot connect at all.
  const bool usable = manager->enabled && manager->protocol;
  // Only Disconnected is turned into Invalid. If a configuration is disabled while its tunnel is
  // up, the real state still shows until the tunnel is down.
  if (!usable && state.status == ConnectionStatus::Disconnected) state.status = ConnectionStatus::Invalid;
  return encodeSessionState(state);
}

// Malformed parameters are answered with InvalidRequest. A well-formed request that cannot be
// carried out, because of the saved manager, the WireGuard text or the controller, gets Refused.
Service::Reply Service::start(const json& params) {
  auto manager = namedManager(params, {"options"});
  if (!manager) return errorOf(manager);
  const auto& options = params.at("options");
  if (!options.is_object()) return invalid("options must be an object");
  if (auto ok = expectMembers(options, "options", {"wgConfig"}); !ok) return invalid(ok.error());
  auto text = stringParam(options, "wgConfig");
  if (!text) return invalid(text.error());
  if (!manager->enabled) return refuse(ErrorCode::Refused, "the tunnel configuration is not enabled");
  if (!manager->protocol || manager->protocol->providerBundleIdentifier != providerIdentifier_) {
    return refuse(ErrorCode::Refused, "the tunnel configuration names no provider of keln-tunneld");
  }
  auto config = parseWireGuardConfig(*text);
  // The parser's text can go to the client because it names the line and key but no value, which
  // could be a key.
  if (!config) return refuse(ErrorCode::Refused, "the WireGuard configuration is refused: " + config.error().text);
  // The parsed configuration, private key included, moves into the request for the controller. It
  // is not put in the store, so each start must bring it along.
  TunnelRequest request{std::move(*config), manager->protocol->includeAllNetworks,
                        manager->protocol->excludeLocalNetworks};
  if (auto started = controller_.start(manager->identifier, std::move(request)); !started) {
    return refuse(ErrorCode::Refused, started.error().text);
  }
  return std::string(emptyResult);
}

Service::Reply Service::stop(const json& params) {
  auto manager = namedManager(params);
  if (!manager) return errorOf(manager);
  // The empty result does not say that the tunnel is down. A client that needs to know follows the
  // status, as tunnelctl does.
  controller_.stop(manager->identifier);
  return std::string(emptyResult);
}

Service::Reply Service::message(const json& params) {
  auto manager = namedManager(params, {"data"});
  if (!manager) return errorOf(manager);
  auto data = stringParam(params, "data");
  if (!data) return invalid(data.error());
  // Bounded before decoding, then exactly: the base64 text of 4,096 bytes also holds 4,097 or 4,098.
  if (data->size() > maxMessageBase64) return invalid("data is longer than 4096 bytes");
  auto bytes = base64Decode(*data);
  if (!bytes) return invalid("data must be standard base64");
  if (bytes->size() > maxMessageBytes) return invalid("data is longer than 4096 bytes");
  std::optional<std::string> reply;
  // Any other message is not an error: its reply stays empty and is sent as null, which a client
  // must expect for "stats" as well.
  if (*bytes == statsMessage) reply = controller_.statisticsReply(manager->identifier);
  JsonWriter out;
  out.beginObject().key("reply");
  if (reply) {
    out.string(base64Encode(*reply));
  } else {
    out.null();
  }
  out.endObject();
  return out.take();
}

}  // namespace keln::tunnel
