// The product event journal and its upload, against a loopback stand-in backend.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "core/telemetry/product_journal.h"
#include "tests/core/account/stand_ins.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"

namespace keln {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::Arrival;
using testing::eventually;
using testing::jsonAnswer;
using testing::ManualClock;
using testing::MemoryStore;
using testing::patience;
using testing::ServiceStandIn;
using testing::signedInBlob;

constexpr std::string_view uploadTarget = "/api/me/clientDiagnostics";
// A fixed wall time in milliseconds, so the expected "at" values and row ages can be computed
// exactly.
constexpr std::int64_t startMillis = 1'700'000'000'000;

// Keeps the order of sending, so two uploads compare equal only when they carry the same rows in
// the same order.
std::vector<std::string> idsIn(const Arrival& arrival) {
  std::vector<std::string> ids;
  const auto body = Json::parse(arrival.body);
  for (const auto& row : body["events"]) ids.push_back(row["id"]);
  return ids;
}

Json acceptedOf(const std::vector<std::string>& ids) { return Json{{"accepted", ids}}; }

// Echoes back the ids it was sent, which is what lets the journal drop those rows. Requests to
// other targets get a 404.
http::Response acceptAll(const Arrival& arrival) {
  if (!arrival.target.starts_with(uploadTarget)) return jsonAnswer(404, "{}");
  return jsonAnswer(200, acceptedOf(idsIn(arrival)).dump());
}

// Takes off the closing brace of the stored record and appends one more member with a new brace,
// so the record must end in that brace and must not yet have preferences.
std::string blobWithoutConsent() {
  auto blob = signedInBlob(3600);
  blob.pop_back();
  return blob + R"(,"preferences":{"productAnalyticsEnabled":false}})";
}

// The tokens are derived from the uid, so an Authorization header such as "Bearer id-u2" shows
// which account an upload was made for. The expiry lies an hour ahead of the real clock, so no
// renewal is due.
Session sessionOf(std::string uid) {
  return {"id-" + uid, "refresh-" + uid, uid, uid + "@example.com",
          Time::fromSystem(std::chrono::system_clock::now() + 1h)};
}

// The members are destroyed in reverse order, so the client goes before the store and the service
// it was built on.
class ProductUpload : public ::testing::Test {
 protected:
  // The blob is what the client finds in its store; the default makes it signed in as u1. The
  // reference returned is good until the next start, which replaces the client.
  Client& start(std::string blob = signedInBlob(3600)) {
    store_ = std::make_unique<MemoryStore>(std::move(blob));
    client_ = testing::clientFor(*store_, service_);
    return *client_;
  }

  ServiceStandIn service_{acceptAll};
  std::unique_ptr<MemoryStore> store_;
  std::unique_ptr<Client> client_;
  Context context_ = Context::background();
};

TEST_F(ProductUpload, PostsTheRowsWithTheTelemetryHeaders) {
  // The answer goes on after its first JSON value and names an id that was not sent. Both are
  // accepted: the reading stops at the end of the value, and the ids are returned without
  // comparing them with the rows.
  service_.setScript([](const Arrival&) { return jsonAnswer(200, R"({"accepted":["r1","other"]} and more)"); });
  auto& client = start();
  const std::vector<ProductEvent> rows = {
      {"r1", "screen_view", 1700000000123, {{"screen", "data"}, {"app_platform", "macos"}}, "u1"},
      {"r2", "ui_action", 5, {{"action", "<b>&"}}, "u1"},
  };
  auto accepted = uploadProductEvents(client, context_, "u1", rows);
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_EQ(*accepted, (std::set<std::string>{"r1", "other"}));

  const auto sent = service_.arrivals();
  ASSERT_EQ(sent.size(), 1u) << "the stored token is still valid: no renewal";
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, uploadTarget);
  // The exact bytes matter: the fields are sorted by key, so app_platform comes before screen
  // although it was given second, and <, > and & are escaped. The account of a row is not part of
  // what is sent.
  EXPECT_EQ(sent[0].body, R"({"events":[{"id":"r1","event":"screen_view","at":1700000000123,)"
                          R"("fields":{"app_platform":"macos","screen":"data"}},)"
                          R"({"id":"r2","event":"ui_action","at":5,"fields":{"action":"\u003cb\u003e\u0026"}}]})");
  const std::pair<std::string, std::string> expected[] = {{"Authorization", "Bearer stored-id"},
                                                          {"Content-Type", "application/json"},
                                                          {"X-KELN-Client-Platform", "macos_wireguard"},
                                                          {"X-KELN-App-Version", "0.1.2"},
                                                          {"User-Agent", "Keln-macOS/0.1.2"}};
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(sent[0].headers.get(name), value) << name;
    // Counts the fields by name as well, so a header sent twice fails even when its value is
    // right.
    EXPECT_EQ(std::ranges::count_if(sent[0].headers.fields(), [&](const auto& f) { return f.name == name; }), 1);
  }
  // This request must go out without the device id and without an Accept header.
  EXPECT_FALSE(sent[0].headers.has("X-KELN-Device-Id"));
  EXPECT_FALSE(sent[0].headers.has("Accept"));
}

TEST_F(ProductUpload, AnswersOtherThanAListOfIdsAreErrors) {
  // As long as the whole answer limit. Behind the value it does no harm, since the value fits
  // within the limit; in front it pushes the value past the limit, leaving just spaces to parse.
  const std::string padding(maxProductAnswerBytes, ' ');
  // A null or missing list counts as a success with nothing accepted, while a list of the wrong
  // type is an error. A status other than 200 is an error whatever the body says, even 201 with a
  // good list.
  const struct {
    int status;
    std::string body;
    std::optional<std::set<std::string>> accepted;  // none: the error below
    std::string error;
  } cases[] = {
      {200, R"({"accepted":["a","b"]})", std::set<std::string>{"a", "b"}, ""},
      {200, R"({"accepted":["a"]})" + padding, std::set<std::string>{"a"}, ""},
      {200, R"({"accepted":null})", std::set<std::string>{}, ""},
      {200, R"({})", std::set<std::string>{}, ""},
      {200, padding + R"({"accepted":["a"]})", std::nullopt, "telemetry response"},
      {200, "not json", std::nullopt, "telemetry response"},
      {200, "", std::nullopt, "telemetry response"},
      {200, R"(["a"])", std::nullopt, "telemetry response"},
      {200, R"({"accepted":"a"})", std::nullopt, "telemetry response"},
      {200, R"({"accepted":[1]})", std::nullopt, "telemetry response"},
      {201, R"({"accepted":["a"]})", std::nullopt, "telemetry status 201"},
      {401, R"({"error":"expired"})", std::nullopt, "telemetry status 401"},
      {500, "", std::nullopt, "telemetry status 500"},
  };
  auto& client = start();
  const std::vector<ProductEvent> rows = {{"a", "app_open", 1, {}, "u1"}};
  for (const auto& c : cases) {
    service_.setScript([&](const Arrival&) { return jsonAnswer(c.status, c.body); });
    const auto before = service_.arrivals().size();
    auto accepted = uploadProductEvents(client, context_, "u1", rows);
    EXPECT_EQ(service_.arrivals().size(), before + 1) << "one attempt, no renewal or retry: " << c.body;
    if (c.accepted) {
      ASSERT_TRUE(accepted) << c.body << ": " << accepted.error().text;
      EXPECT_EQ(*accepted, *c.accepted) << c.body;
    } else {
      ASSERT_FALSE(accepted) << c.body;
      EXPECT_EQ(accepted.error().text, c.error) << c.body;
      EXPECT_FALSE(accepted.error().api) << "these errors are never shown to the user";
    }
  }
}

TEST_F(ProductUpload, NothingIsSentForAnotherAccountOrWithoutOne) {
  const std::vector<ProductEvent> rows = {{"a", "app_open", 1, {}, "u1"}};
  auto& client = start();
  // The client is signed in as u1, so rows handed over for u2 are turned down before a request is
  // made.
  auto other = uploadProductEvents(client, context_, "u2", rows);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "account changed");

  auto& signedOut = start("");
  auto none = uploadProductEvents(signedOut, context_, "", rows);
  EXPECT_FALSE(none) << "without a session there is no token";
  EXPECT_TRUE(service_.arrivals().empty());
}

TEST_F(ProductUpload, TheTransportErrorIsReturnedAsItIs) {
  auto& client = start();
  // Cancelled before the call, so the outcome does not depend on timing. The error must keep its
  // own kind and not be turned into one of the telemetry texts.
  const auto cancelled = context_.withCancel();
  cancelled.cancel();
  auto accepted = uploadProductEvents(client, cancelled, "u1", {{"a", "app_open", 1, {}, "u1"}});
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().kind, ErrorKind::Canceled);
}

// Adds a journal with two hand-driven clocks: ticks_ decides when the run loop wakes, clock_ what
// time a row is stamped with. The journal is declared last, so it is destroyed before the clocks
// and the client it uses.
class Journal : public ProductUpload {
 protected:
  ProductJournal& open(std::string blob = signedInBlob(3600)) {
    // The old journal has to go first, because it works on the client that start is about to
    // replace.
    journal_.reset();
    start(std::move(blob));
    ProductJournalOptions options;
    options.tick = tick;
    options.clock = &ticks_;
    options.uploadDeadline = 5s;  // longer than a stalled answer: only a cancel ends it early
    // Read on whichever thread records or flushes while the test moves the time, hence the atomic.
    options.nowMillis = [this] { return clock_.load(); };
    journal_ = std::make_unique<ProductJournal>(*client_, options);
    return *journal_;
  }

  // The client stores the session before the journal is told, so by the time of the bind the token
  // of the new account is in place. A failed assertion leaves this helper without binding, but not
  // the calling test.
  void signIn(const std::string& uid) {
    ASSERT_TRUE(client_->storeSession(sessionOf(uid), OnSaveFailure::KeepNew));
    journal_->bind(uid);
  }

  // The same order as for a sign-in: the client drops the session first, then the journal is bound
  // to no account.
  void signOut() {
    ASSERT_TRUE(client_->SignOut());
    journal_->bind("");
  }

  // Every row that reached the backend, in the order sent.
  std::vector<Json> sentRows() const {
    std::vector<Json> rows;
    // Refused uploads count too, so a row that was retried appears once for each attempt.
    for (const auto& arrival : service_.arrivals(uploadTarget)) {
      const auto body = Json::parse(arrival.body);
      for (const auto& row : body["events"]) rows.push_back(row);
    }
    return rows;
  }

  std::vector<std::string> sentEvents() const {
    std::vector<std::string> names;
    for (const auto& row : sentRows()) names.push_back(row["event"]);
    return names;
  }

  static constexpr auto tick = 5s;
  std::atomic<std::int64_t> clock_{startMillis};
  ManualClock ticks_;
  std::atomic<Clock::Duration> uploadTakes_{};
  std::unique_ptr<ProductJournal> journal_;
};

TEST_F(Journal, RowsCarryTheEnvironmentAndTheRunsSession) {
  auto& journal = open();
  // The caller's app_version is there to be overridden, while location_id has to survive.
  journal.record("vpn_connected", {{"location_id", "de-fra"}, {"app_version", "9.9.9"}});
  // Both rows leave in one flush, so the 1500 ms between their "at" values show that a row is
  // stamped when recorded and not when sent.
  clock_ += 1500;
  journal.record("app_open");
  journal.flush();

  const auto rows = sentRows();
  ASSERT_EQ(rows.size(), 2u);
  // The form of a version 4 UUID: the third group begins with 4 and the fourth with 8, 9, a or b.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string session = rows[0]["fields"]["app_session_id"];
  EXPECT_TRUE(std::regex_match(session, uuid4)) << session;
  // Compared as a whole object, so a surplus field fails just as a missing one does. The second
  // row must match it with the session id of the first, which shows that the id belongs to the
  // run.
  const Json environment = {{"architecture", std::string(buildArchitecture())},
                            {"install_source", "other"},
                            {"app_platform", "macos"},
                            {"app_version", "0.1.2"},
                            {"app_session_id", session}};
  auto connected = environment;
  connected["location_id"] = "de-fra";
  EXPECT_EQ(rows[0]["fields"], connected) << "the caller's app_version gives way to the build's";
  EXPECT_EQ(rows[1]["fields"], environment);
  EXPECT_EQ(rows[0]["at"], startMillis);
  EXPECT_EQ(rows[1]["at"], startMillis + 1500);
  for (const auto& row : rows) EXPECT_TRUE(std::regex_match(row["id"].get<std::string>(), uuid4));
  EXPECT_NE(rows[0]["id"], rows[1]["id"]);
#if defined(__x86_64__)
  EXPECT_EQ(buildArchitecture(), "amd64");
#endif

  journal.flush();
  EXPECT_EQ(service_.arrivals(uploadTarget).size(), 1u) << "accepted rows leave the queue";
}

TEST_F(Journal, AGivenArchitectureReplacesTheDetectedOne) {
  start();
  ProductJournalOptions options;
  options.architecture = "arm64";
  // A journal built here, because open() leaves the architecture to be detected.
  ProductJournal journal(*client_, options);
  journal.record("app_open");
  journal.flush();
  ASSERT_EQ(sentRows().size(), 1u);
  EXPECT_EQ(sentRows()[0]["fields"]["architecture"], "arm64");
}

TEST_F(Journal, The201stRowPushesOutTheOldestAndUploadsGoOutThirtyAtATime) {
  // Refusing the first upload keeps its rows in the queue, so the retry can be compared with it.
  service_.setScript([](const Arrival&) { return jsonAnswer(500, ""); });
  auto& journal = open();
  // Records 0 to 200, which is 201 rows for a queue of 200, so number 0 is pushed out.
  for (int n = 0; n <= 200; ++n) journal.record("ui_action", {{"n", std::to_string(n)}});
  journal.flush();
  service_.setScript(acceptAll);
  // The 200 rows need seven uploads, six of 30 and one of 20. With the refused one that makes
  // eight, and the flushes left over find nothing to send.
  for (int attempt = 0; attempt < 10; ++attempt) journal.flush();

  const auto uploads = service_.arrivals(uploadTarget);
  ASSERT_EQ(uploads.size(), 8u);
  EXPECT_EQ(idsIn(uploads[0]), idsIn(uploads[1])) << "a refused batch goes out again";
  for (std::size_t i = 1; i < 7; ++i) EXPECT_EQ(idsIn(uploads[i]).size(), maxProductEventsPerUpload);
  EXPECT_EQ(idsIn(uploads[7]).size(), 20u);
  std::vector<std::string> numbers;
  for (auto& row : sentRows()) numbers.push_back(row["fields"]["n"]);
  // Without the rows of the refused attempt each number must appear exactly once and in order,
  // from 1 to 200.
  numbers.erase(numbers.begin(), numbers.begin() + maxProductEventsPerUpload);  // the refused attempt
  ASSERT_EQ(numbers.size(), 200u);
  for (int n = 1; n <= 200; ++n) EXPECT_EQ(numbers[n - 1], std::to_string(n));
}

TEST_F(Journal, OnlyYoungRowsAreAdoptedAtSignIn) {
  auto& journal = open("");
  const struct {
    std::string name;
    std::int64_t age;  // ms before sign-in
  } rows[] = {{"three_minutes", 180000}, {"window", 120000}, {"just_inside", 119999}, {"half_minute", 30000}};
  for (const auto& row : rows) {
    // Sets the clock back by the age of the row, so each is stamped that long before the sign-in
    // at startMillis.
    clock_ = startMillis - row.age;
    journal.record(row.name);
  }
  clock_ = startMillis;
  journal.flush();
  EXPECT_TRUE(service_.arrivals().empty()) << "nothing is uploaded while signed out";

  signIn("u2");
  journal.flush();
  // The limit is exclusive: at 120000 ms a row is too old, at 119999 ms it is still adopted. The
  // adopted rows keep their order.
  EXPECT_EQ(sentEvents(), (std::vector<std::string>{"just_inside", "half_minute"}));
  // Rows recorded while signed out go up with the token of the account that adopted them.
  EXPECT_EQ(service_.arrivals(uploadTarget).back().headers.get("Authorization"), "Bearer id-u2");
}

TEST_F(Journal, LeavingAnAccountDropsEveryRow) {
  // The refusal keeps the first row queued, so there is something for the sign-out to drop.
  service_.setScript([](const Arrival&) { return jsonAnswer(500, ""); });
  auto& journal = open();
  journal.record("refused");
  journal.flush();
  signOut();
  journal.record("signed_out");
  // The same account returns, so it is the leaving that drops rows and not a difference between
  // accounts.
  signIn("u1");
  service_.setScript(acceptAll);
  journal.flush();
  // "refused" is listed once, for the attempt before the sign-out. A second entry would mean that
  // the row had survived it. "signed_out" was recorded afterwards and is young enough to be
  // adopted.
  EXPECT_EQ(sentEvents(), (std::vector<std::string>{"refused", "signed_out"}));

  journal.record("of_u1");
  signIn("u2");  // a switch without a sign-out in between
  journal.flush();
  // Still the two from before: of_u1 was dropped by the switch and not handed on to u2.
  EXPECT_EQ(sentEvents().size(), 2u);
}

TEST_F(Journal, WithoutConsentNothingIsKeptOrSent) {
  auto& journal = open();
  journal.record("before");
  // Withdrawing consent empties the queue as well as stopping new rows; giving it again below
  // brings back neither "before" nor "while_off".
  journal.consent(false);
  journal.record("while_off");
  journal.flush();
  EXPECT_TRUE(service_.arrivals().empty());
  journal.consent(true);
  journal.record("after");
  journal.flush();
  EXPECT_EQ(sentEvents(), (std::vector<std::string>{"after"}));

  auto& refused = open(blobWithoutConsent());
  refused.record("stored_refusal");
  refused.flush();
  EXPECT_EQ(sentEvents(), (std::vector<std::string>{"after"})) << "the stored preference is the consent";
}

TEST_F(Journal, RowsNotAcceptedStayQueued) {
  std::atomic<int> answers = 0;
  service_.setScript([&](const Arrival& arrival) {
    auto ids = idsIn(arrival);
    // The first answer accepts just the first id, so a leaves the queue while b and c stay; later
    // answers accept what they are sent.
    if (answers++ == 0) ids.resize(1);
    return jsonAnswer(200, acceptedOf(ids).dump());
  });
  auto& journal = open();
  for (const auto* name : {"a", "b", "c"}) journal.record(name);
  journal.flush();
  journal.flush();
  journal.flush();
  // The first flush sends a, b and c, the second b and c again, and the third has nothing left.
  EXPECT_EQ(sentEvents(), (std::vector<std::string>{"a", "b", "c", "b", "c"}));
}

TEST_F(Journal, RunFlushesEveryTickAndRetriesARefusedBatch) {
  service_.setScript([](const Arrival&) { return jsonAnswer(500, ""); });
  auto& journal = open();
  journal.record("app_open");
  const auto scope = Context::background().withCancel();
  std::jthread task([&] { journal.run(scope); });
  // The loop must be asleep before the clock is moved, or the advance could come before the
  // deadline is set.
  ASSERT_TRUE(ticks_.waitForSleeps(1));
  EXPECT_TRUE(service_.arrivals(uploadTarget).empty()) << "nothing before the first tick";
  ticks_.advance(tick);
  // The next sleep begins after the flush of this tick, so waiting for it also waits for the
  // upload to be over.
  ASSERT_TRUE(ticks_.waitForSleeps(2));
  ticks_.advance(tick);
  ASSERT_TRUE(ticks_.waitForSleeps(3));
  // Changed while the loop sleeps, so the third tick is the first to be accepted.
  service_.setScript(acceptAll);
  journal.record("app_close");
  ticks_.advance(tick);
  ASSERT_TRUE(ticks_.waitForSleeps(4));
  scope.cancel();
  task.join();
  const auto uploads = service_.arrivals(uploadTarget);
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(idsIn(uploads[0]), idsIn(uploads[1]));
  // app_open goes out on all three ticks, refused twice, and the third upload takes app_close
  // along behind it.
  EXPECT_EQ(sentEvents(), (std::vector<std::string>{"app_open", "app_open", "app_open", "app_close"}));
}

// The ticks keep the rhythm of the start; an upload that outlasts a tick skips it.
TEST_F(Journal, TicksKeepTheirRhythmWhateverTheUploadsTake) {
  auto& journal = open();
  // Moving the clock from within the answer makes the upload appear to take that long without any
  // real waiting.
  service_.setScript([&](const Arrival& arrival) {
    ticks_.advance(uploadTakes_.load());
    return acceptAll(arrival);
  });
  const auto scope = Context::background().withCancel();
  std::jthread task([&] { journal.run(scope); });
  ASSERT_TRUE(ticks_.waitForSleeps(1));
  // Ticks fall at 5, 10, 15 seconds and so on. The upload at 5 lasts until 7, so the next tick is
  // 10; the one at 10 lasts until 16, past the tick at 15, so the next is 20; the one at 20 takes
  // no time and leads to 25.
  for (const Clock::Duration takes : {2s, 6s, 0s}) {
    uploadTakes_ = takes;
    journal.record("tick");
    // Counted before the clock moves, so the wait below cannot be satisfied by a sleep that had
    // already begun.
    const auto sleeps = ticks_.deadlines().size();
    // Moves exactly to the deadline the loop is sleeping towards.
    ticks_.advance(ticks_.deadlines().back() - ticks_.now());
    ASSERT_TRUE(ticks_.waitForSleeps(sleeps + 1));
  }
  scope.cancel();
  task.join();
  const auto start = ManualClock::start();
  // A loop that slept a full tick after each upload would show 12 as its second deadline instead
  // of 10.
  EXPECT_EQ(ticks_.deadlines(), (std::vector<Clock::TimePoint>{start + 5s, start + 10s, start + 20s, start + 25s}));
  EXPECT_EQ(service_.arrivals(uploadTarget).size(), 3u);
}

// Holds the first upload until the client goes away (or for the whole patience); answers the
// others at once.
class Stall {
 public:
  http::Response operator()(const Arrival& arrival) {
    // The exchange lets one upload through to the wait, even if two arrive together. The target is
    // tested first, so other requests do not use up the flag.
    if (arrival.target.starts_with(uploadTarget) && first_.exchange(false)) {
      // Keeps whether the wait ended because the client went away or because the patience ran out.
      cancelled_ = arrival.context.waitFor(patience);
      return acceptAll(arrival);
    }
    return acceptAll(arrival);
  }
  std::atomic<bool> first_ = true;
  std::atomic<bool> cancelled_ = false;
};

TEST_F(Journal, ClosingCancelsTheUploadInFlight) {
  auto stall = std::make_shared<Stall>();
  service_.setScript([stall](const Arrival& arrival) { return (*stall)(arrival); });
  auto& journal = open();
  journal.record("app_open");
  const auto scope = Context::background().withCancel();
  std::jthread task([&] { journal.run(scope); });
  ASSERT_TRUE(ticks_.waitForSleeps(1));
  ticks_.advance(tick);
  // The arrival shows that the upload is in flight and held, so the cancel hits it in the middle.
  ASSERT_TRUE(eventually([&] { return !service_.arrivals(uploadTarget).empty(); }));
  const auto began = std::chrono::steady_clock::now();
  scope.cancel();
  task.join();
  // Without the cancel the answer would be held for the whole patience, so ending within half of
  // it proves that the upload was broken off.
  EXPECT_LT(std::chrono::steady_clock::now() - began, patience / 2) << "the upload was not waited out";
  EXPECT_TRUE(eventually([&] { return stall->cancelled_.load(); }));
  // The broken-off row was not accepted, yet a direct flush sends nothing once the scope of run
  // has been cancelled.
  journal.flush();
  EXPECT_EQ(service_.arrivals(uploadTarget).size(), 1u) << "no upload after closing";
}

TEST_F(Journal, AnUploadNeverCarriesRowsAcrossAccounts) {
  auto stall = std::make_shared<Stall>();
  service_.setScript([stall](const Arrival& arrival) { return (*stall)(arrival); });
  auto& journal = open();
  journal.record("of_u1");
  // On a thread of its own, because the flush blocks in the held upload while the test changes the
  // account.
  std::jthread upload([&] { journal.flush(); });
  ASSERT_TRUE(eventually([&] { return !service_.arrivals(uploadTarget).empty(); }));
  const auto began = std::chrono::steady_clock::now();
  signOut();
  signIn("u2");
  journal.record("of_u2");
  upload.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, patience / 2) << "the sign-out cancels the upload";
  EXPECT_TRUE(eventually([&] { return stall->cancelled_.load(); }));
  // The first flush sends of_u2. The second shows that the row of the broken-off upload was not
  // put back into the queue.
  journal.flush();
  journal.flush();

  // The sign-in stored before the journal heard of it: the old rows must not go out.
  journal.record("late_bind");
  // Goes past signIn so that the journal is not bound to u3. It still holds a row of u2, and the
  // upload refuses it because the account differs from the session the client now has.
  ASSERT_TRUE(client_->storeSession(sessionOf("u3"), OnSaveFailure::KeepNew));
  journal.flush();

  const auto uploads = service_.arrivals(uploadTarget);
  // One upload for each of the first two accounts; late_bind is in neither.
  ASSERT_EQ(uploads.size(), 2u);
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    const auto rows = Json::parse(uploads[i].body)["events"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["event"], i == 0 ? "of_u1" : "of_u2");
    EXPECT_EQ(uploads[i].headers.get("Authorization"), i == 0 ? "Bearer stored-id" : "Bearer id-u2");
  }
}

TEST_F(Journal, PageEventsAreCheckedBeforeTheyAreRecorded) {
  // An unknown or missing screen drops a screen_view, but merely loses the field for the other
  // events. A ui_action needs a known action. Surplus fields are left out, and app_open is not
  // taken from the page.
  const struct {
    Json body;
    std::optional<Json> fields;  // the recorded fields besides the environment; none: dropped
  } cases[] = {
      {{{"event", "screen_view"}, {"screen", "connect"}}, Json{{"screen", "connect"}}},
      {{{"event", "screen_view"}, {"screen", "billing"}}, std::nullopt},
      {{{"event", "screen_view"}}, std::nullopt},
      {{{"event", "ui_action"}, {"action", "install"}, {"screen", "billing"}}, Json{{"action", "install"}}},
      {{{"event", "ui_action"}, {"action", "top_up"}, {"screen", "data"}},
       Json{{"action", "top_up"}, {"screen", "data"}}},
      {{{"event", "ui_action"}, {"action", "manage_account"}, {"extra", "x"}}, Json{{"action", "manage_account"}}},
      {{{"event", "ui_action"}, {"action", "launch"}, {"screen", "login"}}, std::nullopt},
      {{{"event", "ui_action"}, {"action", 3}}, std::nullopt},
      {{{"event", "app_background"}, {"screen", "settings"}, {"action", "quit"}}, Json{{"screen", "settings"}}},
      {{{"event", "app_foreground"}, {"screen", 7}}, Json::object()},
      {{{"event", "app_open"}, {"screen", "login"}}, std::nullopt},
      {{{"event", 1}, {"screen", "login"}}, std::nullopt},
      {Json::array({"ui_action"}), std::nullopt},
  };
  auto& journal = open();
  for (const auto& c : cases) {
    // The rows pile up over the cases, so each one is judged by what it adds; a dropped event adds
    // nothing.
    const auto before = sentRows().size();
    productUI(journal, c.body);
    journal.flush();
    const auto rows = sentRows();
    if (!c.fields) {
      EXPECT_EQ(rows.size(), before) << c.body;
      continue;
    }
    ASSERT_EQ(rows.size(), before + 1) << c.body;
    EXPECT_EQ(rows.back()["event"], c.body["event"]);
    auto fields = rows.back()["fields"];
    // Takes off what the journal adds by itself, so what remains is exactly what was taken over
    // from the page.
    for (const auto* name : {"architecture", "install_source", "app_platform", "app_version", "app_session_id"}) {
      fields.erase(name);
    }
    EXPECT_EQ(fields, *c.fields) << c.body;
  }
}

}  // namespace
}  // namespace keln
