// The VPN facilities over keln-tunneld against a stand-in helper that speaks its protocol: what
// each platform call sends, how answers, refusals and events come back, and what happens while
// the helper is away and after it returns.
#include <gtest/gtest.h>

#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>

#include "core/base/encoding.h"
#include "host/platform/tunneld/tunneld_vpn.h"
#include "tests/host/support/session_start.h"
#include "tests/host/tunneld/fake_tunneld.h"
#include "tests/support/eventually.h"

namespace keln::host {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using keln::testing::eventually;
using testing::FakeTunneld;
using tunnel::ErrorCode;

constexpr std::string_view provider = "com.dravik.Keln.macOS.NetworkExtension";

// The configuration as the helper's JSON has it. ourManager() is the same configuration as a host
// value, and the tests compare the two across the protocol, so a change to one needs the same
// change in the other.
json savedManager(std::string identifier, bool killSwitch = true) {
  return {{"identifier", std::move(identifier)},
          {"localizedDescription", "Keln Desktop"},
          {"enabled", true},
          {"onDemandEnabled", false},
          {"protocol",
           {{"providerBundleIdentifier", provider},
            {"serverAddress", "Keln WireGuard"},
            {"providerConfiguration", {{"format", 1}, {"location", "nl-ams"}}},
            {"includeAllNetworks", killSwitch},
            {"excludeLocalNetworks", false},
            {"enforceRoutes", true}}}};
}

// The flags after the provider configuration stand in the JSON's order: includeAllNetworks true,
// excludeLocalNetworks false, enforceRoutes true. The last two are enabled and onDemandEnabled. An
// empty identifier stands for a configuration that was not saved yet.
TunnelManager ourManager(std::string identifier = "") {
  return TunnelManager{std::move(identifier),
                       TunnelProtocol{ProtocolKind::TunnelProvider, std::string(provider), "Keln WireGuard",
                                      json{{"format", 1}, {"location", "nl-ams"}}, true, false, true},
                       "Keln Desktop", true, false};
}

tunnel::SessionState connectedSince(std::int64_t unixSeconds) {
  return {tunnel::ConnectionStatus::Connected,
          Time::fromSystem(std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds)))};
}

// A helper with one saved configuration "m1", whose tunnel the test scripts.
class TunneldAdapters : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "keln-tunneld-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    socket_ = dir_ / "socket";
    startHelper();
    // A request waits as long as the stand-in takes, however busy the machine: no case here is
    // about the timeout, and some hold their answer until something else has happened.
    vpn_.emplace(queue_, TunneldOptions{
                             .socket = socket_, .requestTimeout = keln::testing::patience, .reconnectInterval = 20ms});
  }

  // The client goes before the helper. The helper must be reset here and not left to the
  // destructor: mu_ and the scripted values are declared after helper_ and would be destroyed
  // first, while its threads could still use them.
  void TearDown() override {
    vpn_.reset();
    helper_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Tests also call this to bring the helper back on the same path. helper_ must be empty by then,
  // since the new object is built before the old one is destroyed and both would want the same
  // socket. The script lives in the fixture, so refusals and the tunnel state outlast a helper.
  void startHelper() {
    helper_ = std::make_unique<FakeTunneld>(
        socket_, [this](FakeTunneld& self, const tunnel::Request& request) { return answer(self, request); });
  }

  FakeTunneld::Reply answer(FakeTunneld& helper, const tunnel::Request& request) {
    using Reply = FakeTunneld::Reply;
    std::unique_lock lock(mu_);
    if (auto found = refusals_.find(request.method); found != refusals_.end()) {
      return Reply::refusal(found->second, "refused by the test");
    }
    const auto& m = request.method;
    if (m == "activate") return Reply::ok({{"outcome", "completed"}});
    if (m == "loadAll") return Reply::ok({{"managers", json::array({savedManager("m1"), unprotected_})}});
    if (m == "save") {
      auto manager = request.params.at("manager");
      if (manager["identifier"] == "") manager["identifier"] = "new-id";
      return Reply::ok({{"manager", manager}});
    }
    if (m == "load") return Reply::ok({{"manager", savedManager(request.params.at("manager"))}});
    if (m == "status") return Reply::ok(json::parse(tunnel::encodeSessionState(state_)));
    if (m == "start") {
      // As the helper does: the tunnel is connecting, and watchers hear of it.
      state_ = {tunnel::ConnectionStatus::Connecting, std::nullopt};
      helper.publish(request.params.at("manager").get<std::string>(), state_);
      // Run unlocked: while a hook holds the start, the other connections (the watch reading
      // the status it missed) are still answered.
      if (auto hook = startHook_) {
        lock.unlock();
        return hook(helper);
      }
    }
    if (m == "message") return Reply::ok({{"reply", statsReply_}});
    return Reply::ok(json::object());
  }

  void refuse(const std::string& method, ErrorCode code) {
    std::lock_guard lock(mu_);
    refusals_[method] = code;
  }
  void setStats(json reply) {
    std::lock_guard lock(mu_);
    statsReply_ = std::move(reply);
  }
  void setState(tunnel::SessionState state) {
    std::lock_guard lock(mu_);
    state_ = state;
  }

  // Turns a callback operation into a plain return value; the callback may come on another thread.
  // After a timeout the failure is recorded, but get() goes on waiting, so the promise is not
  // destroyed while the handler still refers to it.
  template <class T>
  T await(std::function<void(CompletionHandler<T>)> operation) {
    std::promise<T> promise;
    auto future = promise.get_future();
    operation([&promise](T value) { promise.set_value(std::move(value)); });
    EXPECT_EQ(future.wait_for(keln::testing::patience), std::future_status::ready);
    return future.get();
  }

  std::vector<TunnelManager> loadAll() {
    auto loaded =
        await<SystemResult<std::vector<TunnelManager>>>([this](auto done) { vpn_->managers.loadAll(std::move(done)); });
    EXPECT_TRUE(loaded) << loaded.error().description;
    // A failed load has already failed the test; the empty list lets the caller run on to its own
    // checks.
    return loaded.value_or(std::vector<TunnelManager>{});
  }

  std::filesystem::path dir_, socket_;
  RealClock clock_;
  // Built after the clock it uses and before vpn_, which is given the queue.
  MainQueue queue_{clock_};
  std::unique_ptr<FakeTunneld> helper_;
  std::optional<TunneldVpn> vpn_;
  std::mutex mu_;
  std::map<std::string, ErrorCode> refusals_;
  tunnel::SessionState state_{tunnel::ConnectionStatus::Disconnected, std::nullopt};
  // The second configuration has a null protocol, to show that such an entry loads beside a
  // complete one.
  json unprotected_ = {{"identifier", "m2"},
                       {"localizedDescription", "Other"},
                       {"enabled", false},
                       {"onDemandEnabled", false},
                       {"protocol", nullptr}};
  json statsReply_ = nullptr;
  std::function<FakeTunneld::Reply(FakeTunneld&)> startHook_;  // once the start's event is out
};

// Follows configurations both ways: loaded ones are compared as host values, sent ones as the JSON
// the helper recorded.
TEST_F(TunneldAdapters, SavedConfigurationsTravelAsPlainValues) {
  const auto managers = loadAll();
  ASSERT_EQ(managers.size(), 2u);
  EXPECT_EQ(managers[0], ourManager("m1"));
  // The null protocol arrives as no protocol at all, not as an empty one.
  EXPECT_EQ(managers[1], (TunnelManager{"m2", std::nullopt, "Other", false, false}));

  // A new configuration is saved with an empty identifier and comes back with the helper's.
  auto saved =
      await<SystemResult<TunnelManager>>([this](auto done) { vpn_->managers.save(ourManager(), std::move(done)); });
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->identifier, "new-id");
  EXPECT_EQ(*saved, ourManager("new-id"));
  const auto sent = helper_->requests("save");
  ASSERT_EQ(sent.size(), 1u);
  // The recorded request still has the empty identifier, because answer() puts "new-id" into its
  // own copy.
  EXPECT_EQ(sent[0].params.at("manager"), savedManager(""));

  auto reloaded = await<SystemResult<TunnelManager>>(
      [this](auto done) { vpn_->managers.reload(ourManager("m1"), std::move(done)); });
  ASSERT_TRUE(reloaded);
  // A reload sends the identifier alone; the rest of the configuration comes from the answer.
  EXPECT_EQ(helper_->requests("load").back().params, (json{{"manager", "m1"}}));

  // What the helper cannot keep never reaches it.
  auto other = ourManager();
  other.protocolConfiguration->kind = ProtocolKind::Other;
  auto refused = await<SystemResult<TunnelManager>>([&](auto done) { vpn_->managers.save(other, std::move(done)); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, static_cast<std::int64_t>(TunneldErrorCode::InvalidRequest));
  auto unsaved =
      await<SystemResult<TunnelManager>>([this](auto done) { vpn_->managers.reload(ourManager(), std::move(done)); });
  ASSERT_FALSE(unsaved);
  // Without an identifier there is nothing to look up, so the reload ends as not found.
  EXPECT_EQ(unsaved.error().code, static_cast<std::int64_t>(TunneldErrorCode::NotFound));
  // Still the one from the first save: the configuration of the other kind was turned down on the
  // host's side.
  EXPECT_EQ(helper_->requests("save").size(), 1u);
  // An unsaved configuration still gets a connection object, whose status says that it is not
  // valid.
  EXPECT_EQ(vpn_->managers.connection(ourManager())->status(), ConnectionStatus::Invalid);
}

TEST_F(TunneldAdapters, RefusalsKeepTheHelpersCodeInTheirDomain) {
  const std::vector<std::pair<ErrorCode, TunneldErrorCode>> cases = {
      {ErrorCode::InvalidRequest, TunneldErrorCode::InvalidRequest},
      {ErrorCode::UnknownMethod, TunneldErrorCode::UnknownMethod},
      {ErrorCode::NotFound, TunneldErrorCode::NotFound},
      {ErrorCode::Refused, TunneldErrorCode::Refused},
      {ErrorCode::Failed, TunneldErrorCode::Failed},
  };
  for (const auto& [code, expected] : cases) {
    // The script keeps one code per method, so each round replaces the refusal of the round
    // before.
    refuse("loadAll", code);
    auto loaded =
        await<SystemResult<std::vector<TunnelManager>>>([this](auto done) { vpn_->managers.loadAll(std::move(done)); });
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().domain, "keln-tunneld");
    EXPECT_EQ(loaded.error().code, static_cast<std::int64_t>(expected));
    // The helper's own text comes through as well as its code.
    EXPECT_EQ(loaded.error().description, "refused by the test");
  }
}

TEST_F(TunneldAdapters, TheSessionStartsFollowsEventsAndAnswersStats) {
  loadAll();
  auto connection = vpn_->managers.connection(ourManager("m1"));
  EXPECT_EQ(connection, vpn_->managers.connection(ourManager("m1"))) << "one connection per configuration";
  auto* session = connection->providerSession();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->status(), ConnectionStatus::Disconnected);
  // Not running: the message fails at once and its handler is never called.
  EXPECT_FALSE(session->sendProviderMessage("stats", [](auto) { ADD_FAILURE() << "handler called"; }));

  ASSERT_TRUE(eventually([&] { return helper_->watchers() == 1; }));
  ASSERT_TRUE(testing::startSession(*session, {{"wgConfig", "[Interface]\n"}}));
  // Connecting from the start's answer, or from the helper's event when the watch read the
  // status just before.
  EXPECT_TRUE(eventually([&] { return session->status() == ConnectionStatus::Connecting; }));
  EXPECT_EQ(helper_->requests("start").back().params,
            (json{{"manager", "m1"}, {"options", {{"wgConfig", "[Interface]\n"}}}}));
  EXPECT_FALSE(testing::startSession(*session, {{"config", "x"}})) << "only wgConfig is an option";

  helper_->publish("m1", connectedSince(1'700'000'000));
  ASSERT_TRUE(eventually([&] { return session->status() == ConnectionStatus::Connected; }));
  EXPECT_EQ(session->connectedDate(), std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));

  setStats(keln::base64Encode(R"({"rx":10,"tx":20,"handshake":"2026-01-01T00:00:00Z"})"));
  auto reply = await<std::optional<std::string>>(
      [&](auto done) { ASSERT_TRUE(session->sendProviderMessage("stats", std::move(done))); });
  EXPECT_EQ(reply, R"({"rx":10,"tx":20,"handshake":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(helper_->requests("message").back().params, (json{{"manager", "m1"}, {"data", "c3RhdHM="}}));
  setStats(nullptr);
  reply = await<std::optional<std::string>>(
      [&](auto done) { ASSERT_TRUE(session->sendProviderMessage("other", std::move(done))); });
  EXPECT_EQ(reply, std::nullopt);

  session->stop();
  ASSERT_TRUE(eventually([&] { return !helper_->requests("stop").empty(); }));
  EXPECT_EQ(helper_->requests("stop").back().params, (json{{"manager", "m1"}}));
  helper_->publish("m1", {tunnel::ConnectionStatus::Disconnecting, std::nullopt});
  helper_->publish("m1", {tunnel::ConnectionStatus::Disconnected, std::nullopt});
  ASSERT_TRUE(eventually([&] { return session->status() == ConnectionStatus::Disconnected; }));
  EXPECT_EQ(session->connectedDate(), std::nullopt);

  // A refused start changes nothing.
  refuse("start", ErrorCode::Refused);
  const auto refused = testing::startSession(*session, {{"wgConfig", "[Interface]\n"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, static_cast<std::int64_t>(TunneldErrorCode::Refused));
  EXPECT_EQ(session->status(), ConnectionStatus::Disconnected);
}

// Activation callbacks, run by the main queue as the host's own jobs.
class RecordingDelegate final : public ActivationDelegate {
 public:
  ReplacementAction actionForReplacingExtension(const std::shared_ptr<ActivationRequest>&, const ExtensionProperties&,
                                                const ExtensionProperties&) override {
    return ReplacementAction::Replace;
  }
  void requestNeedsUserApproval(const std::shared_ptr<ActivationRequest>&) override { outcomes.push_back("approval"); }
  void requestDidFinish(const std::shared_ptr<ActivationRequest>& request, ActivationResult) override {
    outcomes.push_back("completed " + request->extensionIdentifier());
  }
  void requestDidFail(const std::shared_ptr<ActivationRequest>&, const SystemError& error) override {
    // Domain and number are joined into one string, so a test can compare a whole outcome, such as
    // "failed keln-tunneld 6".
    outcomes.push_back("failed " + error.domain + " " + std::to_string(error.code));
  }
  std::vector<std::string> outcomes;
};

TEST_F(TunneldAdapters, AHelperAwayIsAClearFailureAndItsReturnIsFound) {
  loadAll();
  setState(connectedSince(1'700'000'000));
  auto* session = vpn_->managers.connection(ourManager("m1"))->providerSession();
  ASSERT_TRUE(eventually([&] { return helper_->watchers() == 1; }));
  helper_->publish("m1", connectedSince(1'700'000'000));
  ASSERT_TRUE(eventually([&] { return session->status() == ConnectionStatus::Connected; }));

  // The helper goes, and its tunnel with it.
  helper_.reset();
  ASSERT_TRUE(eventually([&] { return session->status() == ConnectionStatus::Disconnected; }));
  auto delegate = std::make_shared<RecordingDelegate>();
  auto activate = [&] {
    delegate->outcomes.clear();
    vpn_->activator.submit(vpn_->activator.activationRequest(std::string(provider), delegate));
    EXPECT_TRUE(eventually([&] {
      queue_.runReady();
      return !delegate->outcomes.empty();
    }));
    return delegate->outcomes;
  };
  EXPECT_EQ(activate(), std::vector<std::string>{"failed keln-tunneld 8"});
  // Without a helper no configuration is kept or running, so a disconnect (and the quit that
  // needs one) finds nothing to stop instead of failing.
  auto loaded =
      await<SystemResult<std::vector<TunnelManager>>>([this](auto done) { vpn_->managers.loadAll(std::move(done)); });
  ASSERT_TRUE(loaded) << loaded.error().description;
  EXPECT_TRUE(loaded->empty());
  const auto down = testing::startSession(*session, {{"wgConfig", "[Interface]\n"}});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, static_cast<std::int64_t>(TunneldErrorCode::Absent));
  EXPECT_NE(down.error().description.find("cannot reach keln-tunneld"), std::string::npos) << down.error().description;

  // Back again: the requests reconnect, and the watch reads the status it missed.
  startHelper();
  EXPECT_EQ(activate(), std::vector<std::string>{"completed " + std::string(provider)});
  EXPECT_EQ(loadAll().size(), 2u);
  ASSERT_TRUE(eventually([&] { return session->status() == ConnectionStatus::Connected; }));
  EXPECT_EQ(session->connectedDate(), std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
}

// The helper ends while it starts a tunnel, after its watchers heard "connecting": whoever
// hears of the failed start next finds no tunnel running, whatever the watch has read by then.
// (The stand-in hangs up on the start and takes no new connection; its watch connection stays
// open, as a dying helper's may for a moment.)
TEST_F(TunneldAdapters, AStartCutOffByTheHelperEndingLeavesNoTunnelRunning) {
  loadAll();
  auto* session = vpn_->managers.connection(ourManager("m1"))->providerSession();
  ASSERT_TRUE(eventually([&] { return helper_->watchers() == 1; }));
  startHook_ = [session](FakeTunneld& helper) {
    EXPECT_TRUE(eventually([session] { return session->status() == ConnectionStatus::Connecting; }));
    helper.stopListening();
    return FakeTunneld::Reply::hungUp();
  };
  const auto started = testing::startSession(*session, {{"wgConfig", "[Interface]\n"}});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, static_cast<std::int64_t>(TunneldErrorCode::Unreachable));
  EXPECT_EQ(session->status(), ConnectionStatus::Disconnected);
}

TEST_F(TunneldAdapters, AHelperThatCameBackBetweenTwoRequestsTakesTheNextOne) {
  EXPECT_EQ(loadAll().size(), 2u);
  // Nothing is asked while it is away, so the request connection still belongs to the old one.
  helper_.reset();
  startHelper();
  // The request that meets the dead connection must itself succeed over a new one; failing once
  // and recovering later would not do.
  EXPECT_EQ(loadAll().size(), 2u);
  // Asks the same of a request that changes something, now over the renewed connection.
  auto saved =
      await<SystemResult<TunnelManager>>([this](auto done) { vpn_->managers.save(ourManager("m1"), std::move(done)); });
  EXPECT_TRUE(saved) << saved.error().description;
}

// The helper takes its time over a start (it builds the tunnel first): the caller is not held,
// and hears of the acceptance once the helper gives it.
TEST_F(TunneldAdapters, AStartTheHelperHoldsKeepsNobodyWaiting) {
  loadAll();
  auto* session = vpn_->managers.connection(ourManager("m1"))->providerSession();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> holding{false};
  startHook_ = [&](FakeTunneld&) {
    holding = true;
    released.wait();
    return FakeTunneld::Reply::ok(json::object());
  };
  auto accepted = std::make_shared<std::promise<SystemStatus>>();
  auto answer = accepted->get_future();
  session->start({{"wgConfig", "[Interface]\n"}}, [accepted](SystemStatus outcome) { accepted->set_value(outcome); });
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "answered before the helper did";

  release.set_value();
  ASSERT_EQ(answer.wait_for(keln::testing::patience), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  EXPECT_TRUE(eventually([&] { return session->status() == ConnectionStatus::Connecting; }));
}

// A user outside the helper's group cannot open its socket: activation asks for the user's
// step (joining the group) instead of failing like an absent helper.
TEST_F(TunneldAdapters, AUserTheSocketRefusesIsAskedForApproval) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to become a user the socket refuses";
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        // The test's folder is root's alone (mode 0700), so nobody may not reach the socket.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
          std::_Exit(2);
        }
        RealClock clock;
        MainQueue queue(clock);
        TunneldVpn vpn(queue, TunneldOptions{.socket = socket_, .requestTimeout = 2s});
        auto delegate = std::make_shared<RecordingDelegate>();
        vpn.activator.submit(vpn.activator.activationRequest(std::string(provider), delegate));
        const bool answered = eventually([&] {
          queue.runReady();
          return !delegate->outcomes.empty();
        });
        std::fprintf(stderr, "%s\n", answered ? delegate->outcomes[0].c_str() : "no outcome");
        std::_Exit(answered && delegate->outcomes == std::vector<std::string>{"approval"} ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "approval");
}

}  // namespace
}  // namespace keln::host
