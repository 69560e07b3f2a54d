/*
 * Keeps the saved configurations in one vector, with an optional file as its copy on disk.
 * Loading, saving and reloading each count the call and queue a completion: a scripted failure is
 * chosen at the call, while the vector is read or changed when the completion runs. Saving goes
 * through store, which assigns identifiers, writes the file and undoes the change if writing
 * fails. Sessions are kept per identifier and ask the store at each start whether their
 * configuration is enabled.
 */
#include "host/platform/sim/sim_tunnel_manager_store.h"

#include <algorithm>
#include <charconv>

#include "host/platform/sim/sim_manager_file.h"

namespace keln::host {
namespace {

constexpr std::string_view errorDomain = "sim.preferences";

SystemError preferencesError(std::int64_t code, std::string description) {
  return {std::string(errorDomain), code, std::move(description)};
}

// The number of an identifier this store gave out, so that new ones never repeat it.
std::uint64_t identifierNumber(const std::string& identifier) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(identifier.data(), identifier.data() + identifier.size(), number);
  // The whole text must be a number: "12" gives 12, while "12a", an empty text or a value beyond
  // 64 bits gives 0, which never raises the highest number.
  return error == std::errc() && end == identifier.data() + identifier.size() ? number : 0;
}

}  // namespace

SimTunnelManagerStore::SimTunnelManagerStore(MainQueue& queue, SimTunnelExtension& extension,
                                             std::optional<std::filesystem::path> folder)
    : queue_(queue), extension_(extension) {
  if (!folder) return;
  file_ = *folder / fileName;
  auto managers = readManagerFile(*file_);
  if (!managers) {
    // The constructor does not fail; loadAll and store answer this error from then on, and store
    // does so before it touches the file.
    fileError_ = preferencesError(1, managers.error().text);
    return;
  }
  saved_ = std::move(*managers);
  // Counting goes on from the highest number on file: with "3" and "7" loaded, the next new
  // configuration gets "8".
  for (const auto& manager : saved_) lastIdentifier_ = std::max(lastIdentifier_, identifierNumber(manager.identifier));
}

// Queues a result that is already decided, so a failure known at once still reaches the caller
// through the queue, after the same delay as a success.
template <class T>
void SimTunnelManagerStore::complete(CompletionHandler<T> done, T result) {
  queue_.postAfter(script.completionDelay,
                   [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

void SimTunnelManagerStore::loadAll(CompletionHandler<SystemResult<std::vector<TunnelManager>>> done) {
  ++loadCount_;
  using Loaded = SystemResult<std::vector<TunnelManager>>;
  if (fileError_) return complete<Loaded>(std::move(done), std::unexpected(*fileError_));
  if (script.loadFailure) return complete<Loaded>(std::move(done), std::unexpected(*script.loadFailure));
  // What is saved when the completion arrives, as the system reads it then.
  queue_.postAfter(script.completionDelay, [this, done = std::move(done)]() mutable { done(Loaded(saved_)); });
}

void SimTunnelManagerStore::save(TunnelManager manager, CompletionHandler<SystemResult<TunnelManager>> done) {
  ++saveCount_;
  using Saved = SystemResult<TunnelManager>;
  if (script.saveFailure) return complete<Saved>(std::move(done), std::unexpected(*script.saveFailure));
  queue_.postAfter(script.completionDelay, [this, manager = std::move(manager), done = std::move(done)]() mutable {
    done(store(std::move(manager)));
  });
}

void SimTunnelManagerStore::reload(TunnelManager manager, CompletionHandler<SystemResult<TunnelManager>> done) {
  ++reloadCount_;
  using Reloaded = SystemResult<TunnelManager>;
  if (script.reloadFailure) return complete<Reloaded>(std::move(done), std::unexpected(*script.reloadFailure));
  // Only the identifier is kept from the caller's copy; the other fields come from what is saved
  // when the callback runs.
  queue_.postAfter(script.completionDelay, [this, identifier = manager.identifier, done = std::move(done)]() mutable {
    const auto* found = find(identifier);
    if (!found) return done(Reloaded(std::unexpected(preferencesError(3, "the configuration is not saved"))));
    done(Reloaded(*found));
  });
}

std::shared_ptr<TunnelConnection> SimTunnelManagerStore::connection(const TunnelManager& manager) {
  // An unsaved configuration gets a session that refuses every start. It is not kept in
  // `sessions_`, so another call returns a different one.
  std::shared_ptr<SimTunnelSession> sessionOf =
      find(manager.identifier) ? session(manager.identifier)
                               : std::make_shared<SimTunnelSession>(queue_, extension_, [] { return false; });
  if (!script.providerSessions) return std::make_shared<SimPlainConnection>(std::move(sessionOf));
  return sessionOf;
}

TunnelManager SimTunnelManagerStore::addSaved(TunnelManager manager) {
  // Without an identifier, store appends a new entry, even for a copy of one already saved.
  manager.identifier.clear();
  auto stored = store(std::move(manager));
  return stored ? *stored : TunnelManager{};
}

std::shared_ptr<SimTunnelSession> SimTunnelManagerStore::session(const std::string& identifier) {
  auto& entry = sessions_[identifier];
  if (!entry) {
    // Made once and kept, so connections to one saved configuration share their state. The
    // callback holds `this`, so no session may be started after the store has gone.
    entry =
        std::make_shared<SimTunnelSession>(queue_, extension_, [this, identifier] { return startable(identifier); });
  }
  return entry;
}

SystemResult<TunnelManager> SimTunnelManagerStore::store(TunnelManager manager) {
  if (fileError_) return std::unexpected(*fileError_);
  // Taken before either kind of change, so that memory matches the file again when persist fails.
  // The identifier counter is not put back: if adding "5" fails, the next new configuration gets
  // "6".
  auto before = saved_;
  if (manager.identifier.empty()) {
    manager.identifier = std::to_string(++lastIdentifier_);
    saved_.push_back(manager);
  } else {
    auto existing = std::ranges::find(saved_, manager.identifier, &TunnelManager::identifier);
    if (existing == saved_.end()) return std::unexpected(preferencesError(2, "the configuration was removed"));
    *existing = manager;
  }
  if (auto error = persist()) {
    saved_ = std::move(before);
    return std::unexpected(*error);
  }
  return manager;
}

// The pointer leads into `saved_`, so it must not be kept across a store, which can move or
// replace the entries.
const TunnelManager* SimTunnelManagerStore::find(const std::string& identifier) const {
  if (identifier.empty()) return nullptr;
  const auto found = std::ranges::find(saved_, identifier, &TunnelManager::identifier);
  return found == saved_.end() ? nullptr : &*found;
}

bool SimTunnelManagerStore::startable(const std::string& identifier) const {
  const auto* manager = find(identifier);
  return manager && manager->enabled;
}

std::optional<SystemError> SimTunnelManagerStore::persist() const {
  // Without a file there is nothing to write, and that counts as success.
  if (!file_) return std::nullopt;
  if (auto written = writeManagerFile(*file_, saved_); !written) {
    return preferencesError(4, written.error().text);
  }
  return std::nullopt;
}

}  // namespace keln::host
