/*
 * Converts between the host's TunnelManager values and the helper's records, and runs loads and
 * saves as jobs on the link. Each job makes its call, checks the shape of the JSON answer and
 * converts the records in it. Before the handler runs, the status of each configuration read is
 * asked for too, so that the link's cache can already hold it. Handlers run on the link's worker
 * thread, or on the caller's when an operation is refused at once or the link is closing.
 */
#include "host/platform/tunneld/tunneld_manager_store.h"

#include "core/json/writer.h"

namespace keln::host {
namespace {

using json = nlohmann::json;

SystemError unreadable(std::string what) {
  return tunneldError(TunneldErrorCode::Unreachable, "keln-tunneld answered " + std::move(what));
}

// Reads the status of a configuration the host is about to see, unless the events already did.
void readStatus(TunneldLink& link, const std::string& identifier) {
  // Read before the request goes out: if an event moves the count from 3 to 4 while the call is
  // under way, assume sees the difference and drops this older answer.
  const auto before = link.changes(identifier);
  auto answered = link.call("status", {{"manager", identifier}});
  // A failed status read does not fail the load or save around it.
  if (!answered) return;
  if (auto state = tunnel::readSessionState(*answered)) link.assume(identifier, *state, before);
}

// Shared by save and reload. Must run inside a link job, because reading the status makes a second
// call on the worker's connection.
SystemResult<TunnelManager> managerAnswer(TunneldLink& link, const SystemResult<json>& answered) {
  if (!answered) return std::unexpected(answered.error());
  if (!answered->is_object() || !answered->contains("manager")) return std::unexpected(unreadable("without a manager"));
  auto record = tunnel::readManager(answered->at("manager"));
  if (!record) return std::unexpected(unreadable("a bad manager: " + record.error().text));
  // Uses the identifier from the answer, since a configuration saved for the first time had none
  // in the request.
  readStatus(link, record->identifier);
  return managerValue(*record);
}

// No helper this user can reach keeps or runs a tunnel for them: there is nothing to show or to
// stop, so a quit (which disconnects first) is not held up by a helper that is not there.
bool keepsNothingForUs(const SystemError& error) {
  return error.code == static_cast<std::int64_t>(TunneldErrorCode::Absent) ||
         error.code == static_cast<std::int64_t>(TunneldErrorCode::NotAllowed);
}

// All or nothing: one unreadable item fails the whole list, so a caller never takes a partial list
// for the complete one. An Unreachable error stays an error, unlike the two codes that give an
// empty list.
SystemResult<std::vector<TunnelManager>> managersAnswer(TunneldLink& link, const SystemResult<json>& answered) {
  if (!answered && keepsNothingForUs(answered.error())) return std::vector<TunnelManager>{};
  if (!answered) return std::unexpected(answered.error());
  if (!answered->is_object() || !answered->contains("managers") || !answered->at("managers").is_array()) {
    return std::unexpected(unreadable("without managers"));
  }
  std::vector<TunnelManager> managers;
  for (const auto& item : answered->at("managers")) {
    auto record = tunnel::readManager(item);
    if (!record) return std::unexpected(unreadable("a bad manager: " + record.error().text));
    // One more request per item, in sequence on the worker: a list of 3 configurations takes 4
    // calls before the handler runs.
    readStatus(link, record->identifier);
    managers.push_back(managerValue(*record));
  }
  return managers;
}

// A job that was not queued never calls its handler, so it is called here, on the caller's thread;
// either way it runs once.
template <class T>
void failOnClosing(bool queued, std::shared_ptr<CompletionHandler<SystemResult<T>>> done) {
  if (!queued) (*done)(std::unexpected(tunneldError(TunneldErrorCode::Unreachable, "the link is closing")));
}

}  // namespace

// Fails for a protocol of another kind or with provider settings that are not an object. A manager
// without any protocol is accepted and gives a record without one.
SystemResult<tunnel::TunnelManagerRecord> managerRecord(const TunnelManager& manager) {
  tunnel::TunnelManagerRecord record{manager.identifier, manager.localizedDescription, manager.enabled,
                                     manager.onDemandEnabled, std::nullopt};
  if (const auto& protocol = manager.protocolConfiguration) {
    if (protocol->kind != ProtocolKind::TunnelProvider || !protocol->providerConfiguration.is_object()) {
      return std::unexpected(
          tunneldError(TunneldErrorCode::InvalidRequest, "keln-tunneld keeps tunnel-provider configurations only"));
    }
    record.protocol = tunnel::TunnelProtocolRecord{protocol->providerBundleIdentifier.value_or(""),
                                                   protocol->serverAddress,
                                                   protocol->providerConfiguration,
                                                   protocol->includeAllNetworks,
                                                   protocol->excludeLocalNetworks,
                                                   protocol->enforceRoutes};
  }
  return record;
}

TunnelManager managerValue(const tunnel::TunnelManagerRecord& record) {
  TunnelManager manager{record.identifier, std::nullopt, record.localizedDescription, record.enabled,
                        record.onDemandEnabled};
  if (const auto& protocol = record.protocol) {
    // The kind is fixed because managerRecord lets no other through. An empty provider identifier
    // in the record reads as none.
    manager.protocolConfiguration = TunnelProtocol{ProtocolKind::TunnelProvider,
                                                   protocol->providerBundleIdentifier.empty()
                                                       ? std::nullopt
                                                       : std::optional<std::string>(protocol->providerBundleIdentifier),
                                                   protocol->serverAddress,
                                                   protocol->providerConfiguration,
                                                   protocol->includeAllNetworks,
                                                   protocol->excludeLocalNetworks,
                                                   protocol->enforceRoutes};
  }
  return manager;
}

void TunneldManagerStore::loadAll(CompletionHandler<SystemResult<std::vector<TunnelManager>>> done) {
  // The handler is move-only, but a link job is a std::function and must be copyable, so the
  // closure holds the handler through a shared pointer. This also leaves it reachable for
  // failOnClosing.
  auto handler = std::make_shared<decltype(done)>(std::move(done));
  failOnClosing(link_->submit([handler](TunneldLink& link) {
    (*handler)(managersAnswer(link, link.call("loadAll", json::object())));
  }),
                handler);
}

void TunneldManagerStore::save(TunnelManager manager, CompletionHandler<SystemResult<TunnelManager>> done) {
  // Checked before anything is queued, so a refused configuration calls `done` before save
  // returns.
  auto record = managerRecord(manager);
  if (!record) return done(std::unexpected(record.error()));
  JsonWriter out;
  tunnel::writeManager(out, *record);
  auto handler = std::make_shared<decltype(done)>(std::move(done));
  // The job owns the finished text and parses it on the worker, so it depends on nothing of the
  // caller's.
  failOnClosing(link_->submit([handler, text = out.text()](TunneldLink& link) {
    (*handler)(managerAnswer(link, link.call("save", {{"manager", json::parse(text)}})));
  }),
                handler);
}

// Only the identifier is sent; the other fields of `manager` are ignored, and the result carries
// what the helper holds.
void TunneldManagerStore::reload(TunnelManager manager, CompletionHandler<SystemResult<TunnelManager>> done) {
  if (manager.identifier.empty()) {
    return done(std::unexpected(tunneldError(TunneldErrorCode::NotFound, "the configuration was never saved")));
  }
  auto handler = std::make_shared<decltype(done)>(std::move(done));
  failOnClosing(link_->submit([handler, identifier = manager.identifier](TunneldLink& link) {
    (*handler)(managerAnswer(link, link.call("load", {{"manager", identifier}})));
  }),
                handler);
}

// Hands out the same session for the same identifier, created on first use and kept alive by the
// map. The map is used without a lock here, so calls must not overlap.
std::shared_ptr<TunnelConnection> TunneldManagerStore::connection(const TunnelManager& manager) {
  auto& session = sessions_[manager.identifier];
  if (!session) session = std::make_shared<TunneldSession>(link_, manager.identifier);
  return session;
}

}  // namespace keln::host
