#include "tunnel/daemon/tunnel_controller.h"

#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <iostream>

#include "core/json/writer.h"
#include "tunnel/dataplane/daemon_log.h"

namespace keln::tunnel {
namespace {

using namespace std::chrono_literals;

// News of the network comes in bursts (a link going down loses its addresses and routes one
// message at a time): the tunnel is looked at once, this long after the first.
constexpr auto settleTime = 250ms;

Time nowUtc() { return Time::fromSystem(std::chrono::system_clock::now()); }

}  // namespace

TunnelController::TunnelController(DataPlane& dataPlane, Publish publish)
    : dataPlane_(dataPlane),
      publish_(std::move(publish)),
      requested_(dataPlane.killSwitchEnabled()),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (auto network = NetworkMonitor::open()) {
    network_.emplace(std::move(*network));
  } else {
    log("the network's changes cannot be followed: " + network.error().text);
  }
  if (auto sleep = SleepMonitor::open()) {
    sleep_ = std::move(*sleep);
  } else {
    log("resumes from sleep cannot be followed: " + sleep.error().text);
  }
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

void TunnelController::shutdown(bool liftBlock) {
  {
    std::lock_guard lock(mu_);
    if (!shuttingDown_) liftBlock_ = liftBlock;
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
    endpointPaths_ = dataPlane_.endpointPaths();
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
  if (!dataPlane_.deviceGone()) return;
  log("the tunnel dropped by itself; the kill switch, if on, stays until the tunnel is stopped");
  dataPlane_.dropped();
  std::lock_guard lock(mu_);
  if (!pendingStop_ && !pendingStart_) setLocked(ConnectionStatus::Disconnected);
}

void TunnelController::healIfNeeded(bool resumed, const std::set<int>& links) {
  std::optional<Time> connectedDate;
  {
    std::lock_guard lock(mu_);
    if (state_.status != ConnectionStatus::Connected || pendingStop_ || pendingStart_) return;
    connectedDate = state_.connectedDate;
  }
  // The network as this heal finds it: news that comes while it works starts another.
  auto paths = dataPlane_.endpointPaths();
  bool moved = paths != endpointPaths_;
  for (const auto& path : endpointPaths_) {
    if (path && links.contains(static_cast<int>(if_nametoindex(path->device.c_str())))) moved = true;
  }
  endpointPaths_ = std::move(paths);
  if (!resumed && !moved) return;
  log(resumed ? "the system resumed from sleep: a new handshake starts"
              : "the path to the endpoint changed: a new handshake starts");
  if (dataPlane_.deviceGone()) {
    std::lock_guard lock(mu_);
    setLocked(ConnectionStatus::Reasserting, connectedDate);
  }
  auto healed = dataPlane_.heal();
  if (!healed) {
    log("the tunnel could not be healed: " + healed.error().text);
    dataPlane_.dropped();
  }
  std::lock_guard lock(mu_);
  if (pendingStop_ || pendingStart_ || shuttingDown_) return;
  setLocked(healed ? ConnectionStatus::Connected : ConnectionStatus::Disconnected,
            healed ? connectedDate : std::nullopt);
}

void TunnelController::takeNews(const std::array<pollfd, 4>& fds, News& news) {
  const auto now = std::chrono::steady_clock::now();
  if (fds[2].revents) {
    auto network = network_->drain();
    news.links.merge(network.links);
    if (network.any && !news.settleAt) news.settleAt = now + settleTime;
  }
  if (fds[3].revents & (POLLHUP | POLLERR)) {
    log("the system bus went away; resumes from sleep are no longer followed");
    sleep_.reset();
    news.asleep = false;
  } else if (fds[3].revents) {
    const auto sleep = sleep_->drain();
    news.asleep = sleep.asleep;
    if (sleep.resumed) {
      news.resumed = true;
      if (!news.settleAt) news.settleAt = now + settleTime;
    }
  }
}

void TunnelController::run() {
  News news;
  while (true) {
    // Woken only by events: a request, the device's end, the network's news, a resume, or
    // the end of a settling time that news started. Idle, it never wakes. The device's end,
    // readable from then on, is looked at once the news settled and the system is awake.
    const bool waiting = news.settleAt || news.asleep;
    std::array<pollfd, 4> fds{pollfd{wakeFd_, POLLIN, 0}, pollfd{waiting ? -1 : dataPlane_.deviceExitFd(), POLLIN, 0},
                              pollfd{network_ ? network_->fd() : -1, POLLIN, 0},
                              pollfd{sleep_ ? sleep_->fd() : -1, POLLIN, 0}};
    int timeout = -1;
    if (news.settleAt) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*news.settleAt - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    poll(fds.data(), fds.size(), timeout);
    std::uint64_t count = 0;
    (void)!read(wakeFd_, &count, sizeof count);
    takeNews(fds, news);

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
      if (liftBlock_) {
        dataPlane_.tearDown();
      } else {
        dataPlane_.release();
      }
      std::lock_guard lock(mu_);
      setLocked(ConnectionStatus::Disconnected);
      return;
    }
    if (stop) takeDown();
    if (start) bringUp(std::move(*start));
    if (news.settleAt && std::chrono::steady_clock::now() >= *news.settleAt) {
      news.settleAt.reset();
      healIfNeeded(std::exchange(news.resumed, false), std::exchange(news.links, {}));
    }
    // While news settles the drop waits: after a resume, a device that is gone is built again.
    if (!news.settleAt && !news.asleep) checkDrop();
  }
}

}  // namespace keln::tunnel
