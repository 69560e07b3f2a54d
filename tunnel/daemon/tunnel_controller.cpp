#include "tunnel/daemon/tunnel_controller.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <iostream>

#include "core/json/writer.h"
#include "tunnel/dataplane/daemon_log.h"

namespace keln::tunnel {
namespace {

// How often a connected tunnel is checked for having vanished without a process to watch.
constexpr int checkIntervalMs = 1000;

Time nowUtc() { return Time::fromSystem(std::chrono::system_clock::now()); }

}  // namespace

TunnelController::TunnelController(DataPlane& dataPlane, Publish publish)
    : dataPlane_(dataPlane),
      publish_(std::move(publish)),
      requested_(dataPlane.killSwitchEnabled()),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  worker_ = std::thread([this] { run(); });
}

TunnelController::~TunnelController() {
  shutdown();
  close(wakeFd_);
}

void TunnelController::wake() const {
  const std::uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

bool TunnelController::activeLocked() const {
  return state_.status != ConnectionStatus::Disconnected && state_.status != ConnectionStatus::Invalid;
}

void TunnelController::setLocked(ConnectionStatus status, std::optional<Time> connectedDate) {
  const SessionState next{status, connectedDate};
  if (next == state_) return;
  state_ = next;
  publish_(manager_, state_);
}

Status TunnelController::start(const std::string& manager, TunnelRequest request) {
  std::lock_guard lock(mu_);
  if (shuttingDown_) return fail("keln-tunneld is shutting down");
  if (activeLocked()) {
    return fail(manager == manager_ ? "this tunnel is already active" : "another tunnel is active; stop it first");
  }
  manager_ = manager;
  requested_ = true;
  pendingStart_ = std::move(request);
  setLocked(ConnectionStatus::Connecting);
  wake();
  return {};
}

void TunnelController::stop(const std::string& manager) {
  std::lock_guard lock(mu_);
  if (!requested_ || shuttingDown_) return;
  // The block belongs to the slot, whichever configuration last held it: while no tunnel is
  // active, a stop for any configuration lifts it. An active tunnel is stopped only by its own.
  const bool own = manager == manager_;
  if (!own && activeLocked()) return;
  requested_ = false;
  pendingStop_ = true;
  pendingStart_.reset();
  if (own) setLocked(ConnectionStatus::Disconnecting);
  wake();
}

SessionState TunnelController::state(const std::string& manager) const {
  std::lock_guard lock(mu_);
  if (manager != manager_) return SessionState{ConnectionStatus::Disconnected, std::nullopt};
  return state_;
}

// clang-format off
std::optional<std::string> TunnelController::statisticsReply(const std::string& manager) const {
  {
    std::lock_guard lock(mu_);
    if (manager != manager_ || state_.status != ConnectionStatus::Connected) return std::nullopt;
  }
  auto statistics = dataPlane_.statistics();
  if (!statistics) return std::nullopt;
  JsonWriter out;
  out.beginObject()
      .key("rx").unsignedInteger(statistics->rxBytes)
      .key("tx").unsignedInteger(statistics->txBytes)
      .key("handshake").string(formatRfc3339(statistics->latestHandshake))
      .endObject();
  return out.take();
}
// clang-format on

void TunnelController::shutdown() {
  {
    std::lock_guard lock(mu_);
    shuttingDown_ = true;
    wake();
  }
  if (worker_.joinable()) worker_.join();
}

void TunnelController::bringUp(TunnelRequest request) {
  auto up = dataPlane_.bringUp(request);
  if (!up) log("the tunnel could not be brought up: " + up.error().text);
  std::lock_guard lock(mu_);
  // A stop that came meanwhile wins; the worker takes the tunnel down next.
  if (pendingStop_ || shuttingDown_) return;
  if (up) {
    setLocked(ConnectionStatus::Connected, nowUtc());
  } else {
    setLocked(ConnectionStatus::Disconnected);
  }
}

void TunnelController::takeDown() {
  dataPlane_.tearDown();
  std::lock_guard lock(mu_);
  // A stop that only lifted the block left the status alone, and a start may have come since.
  if (state_.status == ConnectionStatus::Disconnecting) setLocked(ConnectionStatus::Disconnected);
}

void TunnelController::checkDrop() {
  {
    std::lock_guard lock(mu_);
    if (state_.status != ConnectionStatus::Connected) return;
  }
  const int exitFd = dataPlane_.deviceExitFd();
  bool gone = !dataPlane_.interfacePresent();
  if (exitFd >= 0) {
    pollfd exited{exitFd, POLLIN, 0};
    gone = gone || poll(&exited, 1, 0) > 0;
  }
  if (!gone) return;
  log("the tunnel dropped by itself; the kill switch, if on, stays until the tunnel is stopped");
  dataPlane_.dropped();
  std::lock_guard lock(mu_);
  if (!pendingStop_ && !pendingStart_) setLocked(ConnectionStatus::Disconnected);
}

void TunnelController::run() {
  while (true) {
    std::array<pollfd, 2> fds{pollfd{wakeFd_, POLLIN, 0}, pollfd{dataPlane_.deviceExitFd(), POLLIN, 0}};
    poll(fds.data(), fds[1].fd >= 0 ? 2 : 1, checkIntervalMs);
    std::uint64_t count = 0;
    (void)!read(wakeFd_, &count, sizeof count);

    std::optional<TunnelRequest> start;
    bool stop = false;
    bool quit = false;
    {
      std::lock_guard lock(mu_);
      quit = shuttingDown_;
      stop = std::exchange(pendingStop_, false);
      start = std::exchange(pendingStart_, std::nullopt);
    }
    if (quit) {
      dataPlane_.tearDown();
      std::lock_guard lock(mu_);
      requested_ = false;
      setLocked(ConnectionStatus::Disconnected);
      return;
    }
    if (stop) takeDown();
    if (start) bringUp(std::move(*start));
    checkDrop();
  }
}

}  // namespace keln::tunnel
