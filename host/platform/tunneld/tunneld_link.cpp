#include "host/platform/tunneld/tunneld_link.h"

namespace keln::host {
namespace {

using namespace std::chrono_literals;

// How long one wait for an event lasts, so a closing link is noticed soon.
constexpr auto eventWait = 200ms;

ConnectionStatus hostStatus(tunnel::ConnectionStatus status) {
  return static_cast<ConnectionStatus>(static_cast<int>(status));
}

TunneldState hostState(const tunnel::SessionState& state) {
  TunneldState converted{hostStatus(state.status), std::nullopt};
  if (state.connectedDate) converted.connectedDate = state.connectedDate->toSystem();
  return converted;
}

// Why the helper's socket could not be reached.
TunneldErrorCode unreachedCode(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotPermitted: return TunneldErrorCode::NotAllowed;
    case ErrorKind::Absent: return TunneldErrorCode::Absent;
    default: return TunneldErrorCode::Unreachable;
  }
}

}  // namespace

SystemError tunneldError(TunneldErrorCode code, std::string description) {
  return {std::string(tunneldErrorDomain), static_cast<std::int64_t>(code), std::move(description)};
}

TunneldErrorCode tunneldErrorCode(tunnel::ErrorCode code) {
  switch (code) {
    case tunnel::ErrorCode::InvalidRequest: return TunneldErrorCode::InvalidRequest;
    case tunnel::ErrorCode::UnknownMethod: return TunneldErrorCode::UnknownMethod;
    case tunnel::ErrorCode::NotFound: return TunneldErrorCode::NotFound;
    case tunnel::ErrorCode::Refused: return TunneldErrorCode::Refused;
    case tunnel::ErrorCode::Failed: return TunneldErrorCode::Failed;
  }
  return TunneldErrorCode::Failed;
}

TunneldLink::TunneldLink(TunneldOptions options)
    : options_(std::move(options)), watcher_([this](std::stop_token stop) { watch(std::move(stop)); }) {}

TunneldLink::~TunneldLink() {
  watcher_.requestStop();
  watcher_.join();
  worker_.drain(options_.requestTimeout * 2);
}

bool TunneldLink::submit(Job job) {
  return worker_.submit([this, job = std::move(job)] { job(*this); });
}

SystemResult<nlohmann::json> TunneldLink::call(std::string_view method, const nlohmann::json& params) {
  // A helper that ended since the last request hung up on this connection; the request goes to
  // the one running now instead of failing on the old connection.
  if (client_ && client_->closedByPeer()) client_.reset();
  if (!client_) {
    auto connected = tunnel::TunnelClient::connect(options_.socket, options_.requestTimeout);
    if (!connected) {
      return std::unexpected(tunneldError(unreachedCode(connected.error().kind), connected.error().text));
    }
    client_ = std::move(*connected);
    clientRun_ = helperRun();
    {
      std::lock_guard lock(retryMu_);
      helperFound_ = true;
    }
    retry_.notify_all();
  }
  auto answer = client_->call(method, params);
  if (!answer) {
    // Hung up on in the middle of a request: the helper ended, and its tunnels with it. Said now,
    // so that whoever hears of this failure next reads no tunnel still running.
    if (client_->closedByPeer()) helperGone(clientRun_);
    client_.reset();
    return std::unexpected(tunneldError(TunneldErrorCode::Unreachable, answer.error().text));
  }
  if (answer->error) {
    return std::unexpected(tunneldError(tunneldErrorCode(answer->error->code), answer->error->message));
  }
  if (!answer->result) return std::unexpected(tunneldError(TunneldErrorCode::Unreachable, "an answer without result"));
  return std::move(*answer->result);
}

TunneldState TunneldLink::state(const std::string& manager) const {
  std::lock_guard lock(mu_);
  const auto found = entries_.find(manager);
  return found == entries_.end() ? TunneldState{} : found->second.state;
}

std::uint64_t TunneldLink::changes(const std::string& manager) const {
  std::lock_guard lock(mu_);
  const auto found = entries_.find(manager);
  return found == entries_.end() ? 0 : found->second.changes;
}

void TunneldLink::assume(const std::string& manager, tunnel::SessionState state, std::uint64_t seenChanges) {
  std::function<void(const std::string&, ConnectionStatus)> observer;
  {
    std::lock_guard lock(mu_);
    // An answer from a helper that has gone since says nothing of the one running now.
    if (clientRun_ != helperRun_) return;
    auto& entry = entries_[manager];
    if (entry.changes != seenChanges) return;
    const auto before = entry.state.status;
    entry.state = hostState(state);
    if (before != entry.state.status) observer = observer_;
  }
  if (observer) observer(manager, hostStatus(state.status));
}

void TunneldLink::setObserver(std::function<void(const std::string&, ConnectionStatus)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

std::uint64_t TunneldLink::helperRun() const {
  std::lock_guard lock(mu_);
  return helperRun_;
}

bool TunneldLink::record(const std::string& manager, const tunnel::SessionState& state, std::uint64_t run) {
  std::function<void(const std::string&, ConnectionStatus)> observer;
  {
    std::lock_guard lock(mu_);
    if (run != helperRun_) return false;
    auto& entry = entries_[manager];
    const auto before = entry.state.status;
    entry.state = hostState(state);
    ++entry.changes;
    if (before != entry.state.status) observer = observer_;
  }
  if (observer) observer(manager, hostStatus(state.status));
  return true;
}

void TunneldLink::helperGone(std::uint64_t run) {
  std::vector<std::string> ended;
  std::function<void(const std::string&, ConnectionStatus)> observer;
  {
    std::lock_guard lock(mu_);
    if (run != helperRun_) return;
    ++helperRun_;
    for (auto& [manager, entry] : entries_) {
      if (!isActive(entry.state.status)) continue;
      entry.state = {};
      ++entry.changes;
      ended.push_back(manager);
    }
    observer = observer_;
  }
  if (observer) {
    for (const auto& manager : ended) observer(manager, ConnectionStatus::Disconnected);
  }
}

void TunneldLink::watch(std::stop_token stop) {
  auto interval = options_.reconnectInterval;
  while (!stop.stop_requested()) {
    if (auto client = tunnel::TunnelClient::connect(options_.socket, options_.requestTimeout)) {
      const auto run = helperRun();
      watchOnce(**client, stop, run);
      if (!stop.stop_requested()) helperGone(run);
      interval = options_.reconnectInterval;
    }
    if (waitBeforeRetry(stop, interval)) {
      interval = options_.reconnectInterval;
    } else {
      interval = std::min(interval * 2, std::max(options_.longestReconnectInterval, options_.reconnectInterval));
    }
  }
}

bool TunneldLink::waitBeforeRetry(const std::stop_token& stop, std::chrono::milliseconds interval) {
  std::unique_lock lock(retryMu_);
  retry_.wait_for(lock, stop, interval, [this] { return helperFound_; });
  return std::exchange(helperFound_, false);
}

// Follows the events of one connection until it fails, belongs to a run that has ended, or the
// link closes.
void TunneldLink::watchOnce(tunnel::TunnelClient& client, const std::stop_token& stop, std::uint64_t run) {
  if (!client.watch()) return;
  // What changed while nobody watched: every configuration known so far, read once.
  std::vector<std::string> known;
  {
    std::lock_guard lock(mu_);
    for (const auto& [manager, entry] : entries_) known.push_back(manager);
  }
  for (const auto& manager : known) {
    auto current = client.status(manager);
    if (current && !record(manager, *current, run)) return;
  }
  while (!stop.stop_requested()) {
    auto event = client.nextEvent(eventWait);
    if (!event) return;
    if (*event && !record((*event)->manager, (*event)->state, run)) return;
  }
}

}  // namespace keln::host
