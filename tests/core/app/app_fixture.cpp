/*
 * Surrounds a real App with fakes: FakePlatform plays the host, and AppTest::respond() plays the
 * backend behind the loopback service. A test scripts both sides, runs actions, then reads back
 * the host's log, the requests that arrived or the uploaded events. The App's tasks, the service
 * and the test share that script and log, so each class guards its own with a mutex and lets go of
 * it before running a hook or waiting on a stalled request. build() may run again within a test;
 * it renews app, client, store and scripted answers but keeps the platform and the service.
 */
#include "tests/core/app/app_fixture.h"
#include "tests/support/eventually.h"

#include <algorithm>
#include <future>
#include <thread>

#include "core/base/thread.h"

namespace keln::testing {

// What only tests look at inside an App.
class AppPeer {
 public:
  // Where the product events go; tests flush it to see what was recorded.
  static ProductJournal& journal(App& app) { return app.analytics_.journal_; }
  // Tries the lock from a fresh thread, because a thread that already holds a standard mutex must
  // not try it again. The answer is true for that moment only: it is also false when some
  // unrelated task holds the lock just then.
  static bool stateLockFree(App& app) {
    auto& lock = app.state_.mu_;
    bool free = false;
    Thread([&] {
      free = lock.try_lock();
      if (free) lock.unlock();
    }).join();
    return free;
  }
  static void pollTunnel(App& app) { app.supervisor_.poll(); }
};

// Takes the lock twice, with the hook in between. A status or failure set from the hook, or while
// the hook blocks, therefore already counts for this very call; a planned failure wins over the
// status.
Result<TunnelStatus> FakePlatform::Status() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    calls_.push_back("status");
    hook = hook_;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  if (auto failure = failures_.find("status"); failure != failures_.end()) return fail(failure->second);
  return status_;
}

// The one path behind all operations but Status(). `call` is the line for the log, arguments
// included, while `operation` is the key into the failures: a connect logs "connect de-fra
// killSwitch" but fails under "connect". A call that fails is logged as well.
keln::Status FakePlatform::answer(std::string call, std::string_view operation, std::optional<std::string> config) {
  std::function<void()> hook;
  {
    // The call and its configuration appear together, so a test that sees one sees both.
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    // Only Connect() passes a configuration; other calls leave the last one in place.
    if (config) lastConfig_ = std::move(*config);
    hook = hook_;
  }
  // Runs a copy and without the lock, since hooks call calls() and setStatus(), which take it
  // themselves.
  if (hook) hook();
  std::lock_guard lock(mu_);
  if (auto failure = failures_.find(operation); failure != failures_.end()) return fail(failure->second);
  return {};
}

// A flag adds its word only when it is on, so with both off the log line is just "connect de-fra".
keln::Status FakePlatform::Connect(std::string_view config, std::string_view location, bool killSwitch,
                                   bool autoReconnect) {
  return answer(
      "connect " + std::string(location) + (killSwitch ? " killSwitch" : "") + (autoReconnect ? " autoReconnect" : ""),
      "connect", std::string(config));
}

keln::Status FakePlatform::Disconnect() { return answer("disconnect", "disconnect"); }
keln::Status FakePlatform::Install() { return answer("install", "install"); }
keln::Status FakePlatform::Startup(bool enabled) { return answer(enabled ? "startup on" : "startup off", "startup"); }
keln::Status FakePlatform::Open(std::string_view url) { return answer("open " + std::string(url), "open"); }
// Hide and Quit have no result to return, so a failure planned for them is dropped and only the
// log shows the call.
void FakePlatform::Hide() { [[maybe_unused]] auto ignored = answer("hide", "hide"); }
void FakePlatform::Quit() { [[maybe_unused]] auto ignored = answer("quit", "quit"); }
keln::Status FakePlatform::Recovery(bool enabled) {
  return answer(enabled ? "recovery on" : "recovery off", "recovery");
}

// Leaves the hook installed; only onCall() replaces it.
void FakePlatform::reset() {
  std::lock_guard lock(mu_);
  status_ = hostTunnel(true);
  failures_.clear();
  calls_.clear();
  lastConfig_.clear();
}

void FakePlatform::setStatus(Result<TunnelStatus> status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

void FakePlatform::failing(std::string operation, std::string text) {
  std::lock_guard lock(mu_);
  failures_[std::move(operation)] = std::move(text);
}

void FakePlatform::onCall(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<std::string> FakePlatform::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::string FakePlatform::lastConfig() const {
  std::lock_guard lock(mu_);
  return lastConfig_;
}

namespace {

// Answers for paths a test has not scripted, keyed without the "/api" prefix. The locations answer
// holds de-fra as recommended and nl-ams in a region, the two locations that tests count.
const std::map<std::string, std::string, std::less<>>& defaultBodies() {
  static const std::map<std::string, std::string, std::less<>> bodies = {
      {"/me", R"({"uid":"u1"})"},
      {"/vpn/locations",
       R"({"recommended":[{"id":"de-fra","country":"Germany","countryCode":"DE","city":"Frankfurt"}],)"
       R"("regions":[{"name":"Europe","locations":[{"id":"nl-ams","country":"Netherlands","countryCode":"NL","city":"Amsterdam"}]}]})"},
      {"/me/quota", R"({"tier":"free","remainingBytes":1000})"},
      {"/billing/state", R"({"tier":"free"})"},
      {"/vpn/session", R"({"status":"idle"})"},
      {"/vpn/profiles", R"({"items":[]})"},
      {"/vpn/issueConfig", nlohmann::json({{"wgConfig", goodConfig}}).dump()},
  };
  return bodies;
}

}  // namespace

AppTest::AppTest() {
  // Created in the body because respond() uses the mutex and the scripts, which are declared after
  // the service and exist only by now.
  service = std::make_unique<ServiceStandIn>([this](const Arrival& arrival) { return respond(arrival); });
}

AppTest::~AppTest() {
  // In this order: the App's tasks end, then the client, then the stand-in's scripts, all
  // before the answers those scripts read.
  app.reset();
  client.reset();
  service.reset();
}

// Sign-in paths have fixed answers. For a path under /api, the test's own answer comes first, then
// the default body, then a 404.
http::Response AppTest::respond(const Arrival& arrival) {
  // Drops the query, so "/api/vpn/session?x=1" is looked up like the bare path; without a '?' the
  // whole target is kept.
  auto path = arrival.target.substr(0, arrival.target.find('?'));
  if (path.starts_with("/token/")) {
    return jsonAnswer(200, R"({"id_token":"fresh-id","refresh_token":"fresh-refresh","expires_in":"3600"})");
  }
  if (path == "/identity/v1/accounts:signInWithIdp") return idpSignInAnswer(arrival);
  if (path.starts_with("/identity/")) {
    return jsonAnswer(200, R"({"localId":"u2","email":"new@example.com","idToken":"new-id",)"
                           R"("refreshToken":"new-refresh","expiresIn":"3600"})");
  }
  if (!path.starts_with("/api")) return jsonAnswer(404, "{}");
  path.erase(0, 4);
  // Accepts every uploaded event by echoing its id. This comes before the scripts are read, so
  // answer() and stall() have no effect on event uploads.
  if (path == "/me/clientDiagnostics") {
    nlohmann::json accepted = nlohmann::json::array();
    const auto body = nlohmann::json::parse(arrival.body);
    for (const auto& event : body["events"]) accepted.push_back(event["id"]);
    return jsonAnswer(200, nlohmann::json({{"accepted", accepted}}).dump());
  }
  Answer reply;
  bool stalls = false;
  {
    std::lock_guard lock(mu_);
    stalls = std::ranges::find(stalled_, path) != stalled_.end();
    if (auto found = answers_.find(path); found != answers_.end()) {
      reply = found->second;
    } else if (auto body = defaultBodies().find(path); body != defaultBodies().end()) {
      reply.body = body->second;
    } else {
      reply = {404, R"({"code":"NOT_FOUND"})"};
    }
  }
  // Waits without the lock, or one stalled request would block all others and the test's own
  // answer() calls. The reply was already picked, so one scripted during the stall does not change
  // it.
  if (stalls) arrival.context.wait();
  return jsonAnswer(reply.status, reply.body);
}

void AppTest::build(bool signedIn, std::string_view preferences, AppOptions options, std::string analyticsId) {
  app.reset();  // before the client it uses
  {
    std::lock_guard lock(mu_);
    // A test must therefore call answer() and stall() after build(), not before.
    answers_.clear();
    stalled_.clear();
  }
  auto blob = nlohmann::json::parse(signedIn ? signedInBlob(3600) : R"({"deviceId":"macos-stored"})");
  // Replaces the preferences as a whole; nothing is merged in.
  blob["preferences"] = nlohmann::json::parse(preferences);
  if (!analyticsId.empty()) blob["analyticsId"] = analyticsId;
  store = std::make_unique<MemoryStore>(blob.dump());
  client = clientFor(*store, *service);
  // Overrides whatever tick the caller's options carry.
  options.journal.tick = std::chrono::hours(1);  // the tests flush by hand
  app = NewApp(*client, platform, std::move(options));
}

void AppTest::answer(const std::string& path, Answer reply) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(reply);
}

void AppTest::stall(const std::string& path) {
  std::lock_guard lock(mu_);
  stalled_.push_back(path);
}

// The timeout keeps a stuck action from hanging the test: its context ends, and with it a request
// waiting on a stalled path.
keln::Status AppTest::act(std::string_view name, nlohmann::json params) {
  return app->Action(Context::background().withTimeout(patience), name, params);
}

// Flushes first, then joins the events of all uploads in the order they arrived.
std::vector<nlohmann::json> AppTest::productEvents() {
  AppPeer::journal(*app).flush();
  std::vector<nlohmann::json> events;
  for (const auto& upload : service->arrivals("/api/me/clientDiagnostics")) {
    const auto body = nlohmann::json::parse(upload.body);
    for (const auto& event : body["events"]) events.push_back(event);
  }
  return events;
}

std::vector<std::string> AppTest::productEventNames() {
  std::vector<std::string> names;
  for (const auto& event : productEvents()) names.push_back(event["event"]);
  return names;
}

// Compares the whole path, so "/me" counts "/api/me" and "/api/me?x=1" but not "/api/me/quota".
int AppTest::requestsTo(std::string_view path) const {
  const auto target = "/api" + std::string(path);
  return static_cast<int>(std::ranges::count_if(service->arrivals(target), [&](const Arrival& arrival) {
    return arrival.target.substr(0, arrival.target.find('?')) == target;
  }));
}

Time at(std::int64_t unixSeconds) {
  Time time;
  time.unixSeconds = unixSeconds;
  return time;
}

AppOptions clockAt(std::int64_t unixSeconds) {
  AppOptions options;
  // Captures the number by value, because the clock is used long after this function has returned.
  options.now = [unixSeconds] { return at(unixSeconds); };
  return options;
}

// With now at 1000, a handshake age of 5 and a run age of 60, the handshake is at 995 and the
// start at 940.
TunnelStatus runningTunnel(Time now, std::chrono::seconds handshakeAge, std::chrono::seconds runAge,
                           std::string location) {
  auto tunnel = hostTunnel(true, true);
  tunnel.Handshake = at(now.unixSeconds - handshakeAge.count());
  tunnel.Started = at(now.unixSeconds - runAge.count());
  tunnel.Location = std::move(location);
  return tunnel;
}

bool stateLockFree(App& app) { return AppPeer::stateLockFree(app); }

void pollTunnel(App& app) { AppPeer::pollTunnel(app); }

}  // namespace keln::testing
