#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/thread.h"
#include "core/bridge/bridge.h"
#include "core/interfaces/platform.h"
#include "core/interfaces/store.h"

namespace keln::bridge {

// The host's native operations, each one bridge call.
class Native final : public Platform, public SystemLanguagesSource, public RecoverySwitch {
 public:
  Native(Bridge& bridge, std::vector<std::string> languages,
         std::chrono::milliseconds quitDelay = std::chrono::milliseconds(300), const Clock& clock = Clock::real());
  ~Native() override;  // waits for pending quit requests

  Result<TunnelStatus> Status() override;
  keln::Status Connect(std::string_view config, std::string_view location, bool killSwitch,
                       bool autoReconnect) override;
  keln::Status Disconnect() override;
  keln::Status Install() override;
  keln::Status Startup(bool enabled) override;
  keln::Status Open(std::string_view url) override;
  void Hide() override;
  void Quit() override;
  std::vector<std::string> SystemLanguages() const override { return languages_; }
  keln::Status Recovery(bool enabled) override;

 private:
  Bridge& b_;
  const std::vector<std::string> languages_;
  const std::chrono::milliseconds quitDelay_;
  const Clock& clock_;
  const Context lifetime_ = Context::background().withCancel();  // ends pending quit requests
  std::mutex quitMu_;
  std::vector<Thread> quitters_;
};

// The persisted record's bytes, kept by the host.
class BridgeStore final : public Store {
 public:
  explicit BridgeStore(Bridge& bridge) : b_(bridge) {}
  Result<std::string> Load() override;
  keln::Status Save(std::string_view blob) override;

 private:
  Bridge& b_;
};

// Asks the host for the user's preferred languages.
Result<std::vector<std::string>> requestLanguages(Bridge& bridge);

// Tells the host where the core's page is, for its window.
keln::Status announceReady(Bridge& bridge, std::string_view url);

// Tells the host that the core cannot start; the host tells the user and quits.
keln::Status reportFatal(Bridge& bridge);

}  // namespace keln::bridge
