/*
 * Answers the requests that a FakeTunneld passes on, from configurations and session states held
 * in memory. Each request enters through answer, which takes the one mutex and hands the held lock
 * on to start, so that a held start can let go of it while it waits. A configuration must be saved
 * before it can be loaded, started, stopped or messaged.
 */
#include "tests/host/tunneld/standin_tunneld.h"

#include "core/base/encoding.h"
#include "core/base/time.h"

namespace keln::host::testing {
namespace {

using json = nlohmann::json;
using Reply = FakeTunneld::Reply;

}  // namespace

StandinTunneld::StandinTunneld(std::filesystem::path socket)
    : helper_(std::move(socket),
              [this](FakeTunneld& self, const tunnel::Request& request) { return answer(self, request); }) {}

// Runs before helper_ is destroyed, so a start still held wakes and its thread can leave answer.
StandinTunneld::~StandinTunneld() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  released_.notify_all();
}

void StandinTunneld::holdStarts() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void StandinTunneld::releaseStarts() {
  {
    std::lock_guard lock(mu_);
    holding_ = false;
  }
  released_.notify_all();
}

int StandinTunneld::startsHeld() const {
  std::lock_guard lock(mu_);
  return held_;
}

Reply StandinTunneld::answer(FakeTunneld& helper, const tunnel::Request& request) {
  std::unique_lock lock(mu_);
  const auto& method = request.method;
  if (method == "activate") return Reply::ok({{"outcome", "completed"}});
  if (method == "watch") return Reply::ok(json::object());
  if (method == "loadAll") {
    auto list = json::array();
    for (const auto& [identifier, manager] : managers_) list.push_back(manager);
    return Reply::ok({{"managers", list}});
  }
  if (method == "save") {
    auto manager = request.params.at("manager");
    // The counter rises first, so the first new configuration becomes "standin-1"; one that brings
    // its own identifier replaces the entry of that name.
    if (manager["identifier"] == "") manager["identifier"] = "standin-" + std::to_string(++saved_);
    managers_[manager["identifier"].get<std::string>()] = manager;
    return Reply::ok({{"manager", manager}});
  }
  // A missing "manager" reads as the empty identifier, which save never stores, so it is refused
  // as not found.
  const auto identifier = request.params.value("manager", std::string());
  if (!managers_.contains(identifier)) return Reply::refusal(tunnel::ErrorCode::NotFound, "no such configuration");
  if (method == "load") return Reply::ok({{"manager", managers_.at(identifier)}});
  if (method == "status") return Reply::ok(json::parse(tunnel::encodeSessionState(sessions_[identifier])));
  if (method == "start") return start(helper, identifier, lock);
  if (method == "stop") {
    sessions_[identifier] = {tunnel::ConnectionStatus::Disconnected, std::nullopt};
    helper.publish(identifier, sessions_[identifier]);
    return Reply::ok(json::object());
  }
  if (method == "message") return stats(identifier);
  return Reply::ok(json::object());
}

Reply StandinTunneld::start(FakeTunneld& helper, const std::string& manager, std::unique_lock<std::mutex>& lock) {
  sessions_[manager] = {tunnel::ConnectionStatus::Connecting, std::nullopt};
  helper.publish(manager, sessions_[manager]);
  ++held_;
  // Waiting releases mu_, so other requests, startsHeld and releaseStarts get through meanwhile.
  // With nothing held the wait returns at once, still locked, and startsHeld never sees this start
  // counted.
  released_.wait(lock, [this] { return !holding_ || closing_; });
  --held_;
  sessions_[manager] = {tunnel::ConnectionStatus::Connected, Time::now()};
  helper.publish(manager, sessions_[manager]);
  return Reply::ok(json::object());
}

Reply StandinTunneld::stats(const std::string& manager) const {
  const auto found = sessions_.find(manager);
  // Connected is only ever set together with a date, which the subtraction below dereferences.
  if (found == sessions_.end() || found->second.status != tunnel::ConnectionStatus::Connected) {
    return Reply::refusal(tunnel::ErrorCode::Refused, "the tunnel is not running");
  }
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(Time::now().toSystem() -
                                                                   found->second.connectedDate->toSystem());
  const auto seconds = static_cast<std::uint64_t>(up.count());
  // Five seconds after connecting, rx is 6000 and tx 1200; at zero seconds they are already 1000
  // and 200.
  const json reply = {
      {"rx", seconds * 1000 + 1000}, {"tx", seconds * 200 + 200}, {"handshake", formatRfc3339(Time::now())}};
  return Reply::ok({{"reply", base64Encode(reply.dump())}});
}

}  // namespace keln::host::testing
