#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/sim/sim_tunnel_extension.h"
#include "host/platform/sim/sim_tunnel_session.h"
#include "host/platform/tunnel_manager_store.h"
#include "host/runtime/main_queue.h"

namespace keln::host {

// The system's saved tunnel configurations, simulated. They live as long as the simulation, and
// in a file of `folder` when one is given, so that a later run finds them. Completions arrive on
// the main queue, `script.completionDelay` after the call; a save takes effect when its
// completion arrives.
class SimTunnelManagerStore final : public TunnelManagerStore {
 public:
  struct Script {
    std::optional<SystemError> loadFailure;    // every loadAll fails with it
    std::optional<SystemError> saveFailure;    // every save fails with it
    std::optional<SystemError> reloadFailure;  // every reload fails with it
    Clock::Duration completionDelay{};
    bool providerSessions = true;  // false: connections are not extension-provided sessions
  };

  static constexpr std::string_view fileName = "tunnel-managers.json";

  SimTunnelManagerStore(MainQueue& queue, SimTunnelExtension& extension,
                        std::optional<std::filesystem::path> folder = std::nullopt);

  void loadAll(CompletionHandler<SystemResult<std::vector<TunnelManager>>> done) override;
  void save(TunnelManager manager, CompletionHandler<SystemResult<TunnelManager>> done) override;
  void reload(TunnelManager manager, CompletionHandler<SystemResult<TunnelManager>> done) override;
  std::shared_ptr<TunnelConnection> connection(const TunnelManager& manager) override;

  Script script;

  // Set-up and inspection.
  // Saves `manager` at once, as if an earlier run had; returns it with its new identifier.
  TunnelManager addSaved(TunnelManager manager);
  const std::vector<TunnelManager>& saved() const { return saved_; }
  // The session of a saved configuration, to watch it or let it drop.
  std::shared_ptr<SimTunnelSession> session(const std::string& identifier);
  int loadCount() const { return loadCount_; }
  int saveCount() const { return saveCount_; }
  int reloadCount() const { return reloadCount_; }

 private:
  template <class T>
  void complete(CompletionHandler<T> done, T result);
  SystemResult<TunnelManager> store(TunnelManager manager);
  const TunnelManager* find(const std::string& identifier) const;
  bool startable(const std::string& identifier) const;
  std::optional<SystemError> persist() const;

  MainQueue& queue_;
  SimTunnelExtension& extension_;
  std::optional<std::filesystem::path> file_;
  std::optional<SystemError> fileError_;  // the folder's file could not be read: nothing is written over it
  std::vector<TunnelManager> saved_;
  std::map<std::string, std::shared_ptr<SimTunnelSession>> sessions_;
  std::uint64_t lastIdentifier_ = 0;
  int loadCount_ = 0;
  int saveCount_ = 0;
  int reloadCount_ = 0;
};

}  // namespace keln::host
