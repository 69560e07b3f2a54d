/*
 * The tests work from the pure helpers of the update check up to a full run against a loopback
 * HTTP server. Version parsing, version comparison, address and digest checks and manifest
 * decoding are first tried on tables of good and bad input. The fixture then stores one canned
 * answer with answer(), runs check(), and compares the returned Status with the notices and opened
 * addresses that its hooks recorded. answer() has to come before check(), because the server's
 * handler reads the stored answer while the request is being served.
 */
#include "core/telemetry/update_check.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "core/http/server.h"
#include "core/i18n/i18n.h"

namespace keln {
namespace {

// A SHA-256 digest is 32 bytes, so its hexadecimal text has 64 digits.
const std::string digest(64, 'a');
const std::string installer = "https://keln.net/downloads/macos/Keln-0.2.0.dmg";

// A part may carry a sign or leading zeros as long as its value lies in 0 to 100000: "01.002.-0"
// gives 1, 2, 0, while "0.-1.0" and "0.100001.0" give nothing. There must be exactly three parts
// with a digit in each, so "1.2." and "1.+.2" fail. The long run of nines does not fit an int and
// must come back as nullopt, not as a wrapped number.
TEST(VersionParts, ThreeIntegersFromZeroToOneHundredThousand) {
  struct Case {
    std::string_view version;
    std::optional<std::array<int, 3>> parts;
  };
  const Case cases[] = {
      {"0.1.2", std::array{0, 1, 2}},
      {"100000.0.0", std::array{100000, 0, 0}},
      {"+1.2.3", std::array{1, 2, 3}},
      {"01.002.-0", std::array{1, 2, 0}},
      {"0.1", std::nullopt},
      {"0.1.2.3", std::nullopt},
      {"1.0.0-beta", std::nullopt},
      {"0.100001.0", std::nullopt},
      {"0.-1.0", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.+.2", std::nullopt},
      {"1.2. 3", std::nullopt},
      {"1.2.99999999999999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(versionParts(c.version), c.parts) << c.version;
}

// Parts compare as integers, not as text: 0.1.10 beats 0.1.2 because 10 > 2, although "10" sorts
// before "2" as a string. An earlier part outweighs the later ones, so 1.0.0 beats 0.99.99. If
// either side does not parse, the result is false, whichever side it is.
TEST(Newer, ComparesNumbersPairwiseAndNeverWithAnInvalidVersion) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.10", "0.1.2", true}, {"0.1.2", "0.1.2", false},  {"0.1.1", "0.1.2", false},      {"1.0.0", "0.99.99", true},
      {"0.2.0", "0.1.9", true},  {"0.1.2", "0.1.10", false}, {"1.0.0-beta", "0.1.2", false}, {"0.1.3", "0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(ValidDesktopRelease, OnlyThisPlatformsInstallerOnTheWebsitesOwnHost) {
  struct Case {
    std::string_view what;
    std::string url;
    bool valid;
    // The qualifier is needed because the member hides the constant of the same name; a plain
    // "digest" here would name the member itself.
    std::string digest = keln::digest;
    std::string version = "0.2.0";
  };
  const Case cases[] = {
      {"a plain installer address", installer, true},
      {"a subfolder of the download directory", "https://keln.net/downloads/macos/beta/Keln.dmg", true},
      {"the scheme in capitals", "HTTPS://keln.net/downloads/macos/Keln.dmg", true},
      {"an encoded letter in the name", "https://keln.net/downloads/macos/Keln%2Ddmg.dmg", true},
      {"upper-case digest", installer, true, std::string(64, 'F')},
      {"http", "http://keln.net/downloads/macos/Keln.dmg", false},
      {"another host", "https://example.com/downloads/macos/Keln.dmg", false},
      {"a subdomain", "https://www.keln.net/downloads/macos/Keln.dmg", false},
      {"host in capitals", "https://KELN.NET/downloads/macos/Keln.dmg", false},
      {"explicit port", "https://keln.net:443/downloads/macos/Keln.dmg", false},
      {"empty port", "https://keln.net:/downloads/macos/Keln.dmg", false},
      {"user information", "https://user@keln.net/downloads/macos/Keln.dmg", false},
      {"user information hiding the host", "https://keln.net@example.com/downloads/macos/Keln.dmg", false},
      {"query", "https://keln.net/downloads/macos/Keln.dmg?x=1", false},
      {"empty query", "https://keln.net/downloads/macos/Keln.dmg?", false},
      {"fragment", "https://keln.net/downloads/macos/Keln.dmg#x", false},
      {"dot-dot element", "https://keln.net/downloads/macos/../macos/Keln.dmg", false},
      {"encoded dot-dot element", "https://keln.net/downloads/macos/%2e%2e/macos/Keln.dmg", false},
      {"dot element", "https://keln.net/downloads/macos/./Keln.dmg", false},
      {"backslash dot-dot elements", R"(https://keln.net/downloads/macos/..\..\Keln.dmg)", false},
      {"encoded backslash", "https://keln.net/downloads/macos/%5C../Keln.dmg", false},
      {"doubled slash", "https://keln.net/downloads/macos//Keln.dmg", false},
      {"malformed escape", "https://keln.net/downloads/macos/Keln%zz.dmg", false},
      {"control character", "https://keln.net/downloads/macos/Ke\tln.dmg", false},
      {"upper-case extension", "https://keln.net/downloads/macos/Keln.DMG", false},
      {"other extension", "https://keln.net/downloads/macos/Keln.zip", false},
      {"other platform's directory", "https://keln.net/downloads/windows/Keln.dmg", false},
      {"directory in capitals", "https://keln.net/downloads/MacOS/Keln.dmg", false},
      {"outside the download area", "https://keln.net/macos/Keln.dmg", false},
      {"relative address", "/downloads/macos/Keln.dmg", false},
      {"no authority", "https:keln.net/downloads/macos/Keln.dmg", false},
      {"63 digits", installer, false, std::string(63, 'a')},
      {"65 digits", installer, false, std::string(65, 'a')},
      {"not hexadecimal", installer, false, std::string(63, 'a') + "g"},
      {"invalid version", installer, false, keln::digest, "0.2"},
  };
  for (const auto& c : cases) {
    // The rows are written for the macos download directory, so the expected results hold only
    // while serviceDesktop() stands for that platform.
    EXPECT_EQ(validDesktopRelease(c.version, c.url, c.digest, serviceDesktop(), "keln.net"), c.valid) << c.what;
  }
}

// The address has an empty host, which would equal the empty expected host in a plain comparison.
// The case matters because websiteHost returns "" for an origin it cannot parse.
TEST(ValidDesktopRelease, NoHostIsAccepted) {
  EXPECT_FALSE(validDesktopRelease("0.2.0", "https:///downloads/macos/Keln.dmg", digest, serviceDesktop(), ""));
}

TEST(WebsiteHost, IsTheOriginsHostNameWithoutPort) {
  EXPECT_EQ(websiteHost("https://keln.net"), "keln.net");
  EXPECT_EQ(websiteHost("http://127.0.0.1:8443"), "127.0.0.1");
  EXPECT_EQ(websiteHost("not a url"), "");
}

// The padding goes between two members, where JSON allows spaces. It lengthens the object itself
// and pushes the closing brace back, which spaces after the object would not do.
std::string manifest(std::string_view version, std::string_view url, std::size_t padding = 0) {
  return R"({"version":")" + std::string(version) + R"(","url":")" + std::string(url) + R"(",)" +
         std::string(padding, ' ') + R"("sha256":")" + digest + R"("})";
}

TEST(DecodeRelease, TheValueMustEndWithinTheFirst8192Bytes) {
  const std::size_t base = manifest("0.2.0", installer).size();
  // Padding by maxManifestBytes - base makes the size base + (maxManifestBytes - base), so the
  // closing brace is the last byte inside the limit. One more space, as in the last check of this
  // test, moves the brace past it and leaves an unfinished object.
  const std::string fits = manifest("0.2.0", installer, maxManifestBytes - base);
  ASSERT_EQ(fits.size(), maxManifestBytes);
  const auto release = decodeRelease(fits + " trailing text is never read");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->Version, "0.2.0");
  EXPECT_EQ(release->URL, installer);
  EXPECT_EQ(release->SHA256, digest);
  EXPECT_FALSE(decodeRelease(manifest("0.2.0", installer, maxManifestBytes - base + 1)));
}

// A wrong type rejects the whole manifest, but null counts as empty text, and a missing sha256 or
// an unknown member does no harm at this stage. An accepted result can therefore still have empty
// fields, which are left to validDesktopRelease to refuse.
TEST(DecodeRelease, NeedsAnObjectWithTextMembers) {
  for (const std::string_view body : {"", "[]", R"("x")", R"({"version":1})", R"({"url":["x"]})", "{"}) {
    EXPECT_FALSE(decodeRelease(body)) << body;
  }
  const auto partial = decodeRelease(R"({"version":"0.2.0","url":null,"other":{}})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->URL, "");
}

// The website as a loopback server answering with one fixed answer.
class CheckUpdatesTest : public ::testing::Test {
 protected:
  // The notices are translated texts, so the catalogues have to be loaded before the first check;
  // once for the suite is enough.
  static void SetUpTestSuite() { ASSERT_TRUE(i18n::loadCatalogs()); }

  void SetUp() override {
    // Port 0 lets the system choose a free port, which origin() later reads from the server. The
    // handler captures this, so the fixture must outlive the serving of requests.
    auto server = http::Server::listen("127.0.0.1", 0, {}, [this](http::Request& request) {
      std::lock_guard lock(mutex_);
      targets_.push_back(request.target);
      http::Response response;
      response.status = status_;
      response.body = body_;
      response.announcedLength = announced_;
      // Redirects carry a target, so the 301 and 302 cases offer the client somewhere to go and
      // still expect the check to fail.
      if (status_ / 100 == 3) response.headers.set("Location", "/elsewhere/latest.json");
      return response;
    });
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(*server);
    auto client = http::Client::create({});
    ASSERT_TRUE(client) << client.error().text;
    client_ = std::move(*client);
  }
  // GoogleTest calls TearDown even when an assertion in SetUp failed, so server_ may still be
  // null. Closing here comes before destruction, where the mutex and answer fields, declared
  // later, go before server_.
  void TearDown() override {
    if (server_) server_->close();
  }

  // `announced`: the length the head promises, when the body is to break off short of it.
  void answer(int status, std::string body = {}, std::optional<std::size_t> announced = std::nullopt) {
    // The three fields change together under one lock, and the default arguments reset those left
    // out, so nothing of an earlier answer remains.
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    announced_ = announced;
  }

  // The hooks stand in for the user interface: they record notices and addresses in place of
  // showing or opening them. Both lists grow over repeated calls, so a test that checks twice has
  // to clear them or count on the sum.
  Status check(std::string language = "en") {
    UpdateHooks hooks{
        [language] { return language; },
        [this](std::string text) { notices_.push_back(std::move(text)); },
        [this](std::string_view url) -> Status {
          opened_.emplace_back(url);
          return openResult_;
        },
    };
    return checkUpdates(Context::background(), *client_, origin(), serviceDesktop(), hooks);
  }

  std::string origin() const { return "http://" + server_->address(); }

  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

  std::unique_ptr<http::Server> server_;
  std::unique_ptr<http::Client> client_;
  std::vector<std::string> notices_;
  std::vector<std::string> opened_;
  // Default-constructed, it means success; a test assigns a failure to make the opening step fail.
  Status openResult_;

 private:
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::optional<std::size_t> announced_;
  std::vector<std::string> targets_;
};

// The installer lives on the website's host name; the manifest comes from its loopback port.
const std::string loopbackInstaller = "https://127.0.0.1/downloads/macos/Keln-0.2.0.dmg";

TEST_F(CheckUpdatesTest, NewerReleaseSetsTheNoticeAndOpensTheInstaller) {
  answer(200, manifest("0.2.0", loopbackInstaller));
  ASSERT_TRUE(check());
  EXPECT_EQ(targets(), std::vector<std::string>{"/downloads/macos/latest.json"});
  EXPECT_EQ(notices_, std::vector<std::string>{
                          "Version 0.2.0 is available. Opening the official installer; close Keln before installing."});
  EXPECT_EQ(opened_, std::vector<std::string>{loopbackInstaller});
}

// The installed version in these tests is 0.1.2, so 0.1.10 counts as newer. The notice stays
// recorded although opening fails afterwards, and the opener's error text comes back unchanged.
TEST_F(CheckUpdatesTest, OpeningFailureIsReturnedAfterTheNotice) {
  answer(200, manifest("0.1.10", loopbackInstaller));
  openResult_ = fail("macOS could not complete the VPN operation. Please try again.");
  const auto result = check("uk");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "macOS could not complete the VPN operation. Please try again.");
  EXPECT_EQ(notices_, std::vector<std::string>{i18n::Format("uk", "updateAvailable", {{"version", "0.1.10"}})});
}

// The notice names the installed version, not the one in the manifest: with 0.1.1 on offer it
// still says 0.1.2.
TEST_F(CheckUpdatesTest, SameOrOlderReleaseIsCurrent) {
  for (const std::string_view version : {"0.1.2", "0.1.1"}) {
    notices_.clear();
    answer(200, manifest(version, loopbackInstaller));
    ASSERT_TRUE(check()) << version;
    EXPECT_EQ(notices_, std::vector<std::string>{"You have the latest version: 0.1.2."}) << version;
  }
  EXPECT_TRUE(opened_.empty());
}

TEST_F(CheckUpdatesTest, UnpublishedManifestIsANoticeNotAnError) {
  answer(404, "404 page not found\n");
  ASSERT_TRUE(check());
  EXPECT_EQ(notices_,
            std::vector<std::string>{"Automatic update checks are currently unavailable. Installed version: 0.1.2."});
}

// The status is judged before the body: 301 and 500 fail as unavailable even with a valid
// manifest. With status 200, bad JSON, an object longer than the limit, a port in the address, a
// foreign host and an invalid version share one text. The errors are Ukrainian although the
// language is "en", since check() hands them back untranslated.
TEST_F(CheckUpdatesTest, FailuresGiveTheirOwnTextsAndNoNotice) {
  struct Case {
    int status;
    std::string body;
    std::string_view error;
  };
  const std::string rejected = "Маніфест оновлення не пройшов перевірку.";
  const std::string unavailable = "Канал оновлень зараз недоступний.";
  const Case cases[] = {
      {301, manifest("0.2.0", loopbackInstaller), unavailable},
      {302, "", unavailable},
      {500, manifest("0.2.0", loopbackInstaller), unavailable},
      {204, "", unavailable},
      {200, "<html>", rejected},
      {200, manifest("0.2.0", loopbackInstaller, maxManifestBytes), rejected},
      {200, manifest("0.2.0", "https://127.0.0.1:8443/downloads/macos/Keln-0.2.0.dmg"), rejected},
      {200, manifest("0.2.0", installer), rejected},
      {200, manifest("1.0.0-beta", loopbackInstaller), rejected},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    const auto result = check();
    ASSERT_FALSE(result) << c.status << " " << c.body;
    EXPECT_EQ(result.error().text, c.error) << c.status << " " << c.body;
  }
  EXPECT_TRUE(notices_.empty());
  EXPECT_TRUE(opened_.empty());
}

// Even when the part that came holds a whole manifest.
TEST_F(CheckUpdatesTest, AManifestThatBreaksOffIsRejected) {
  const auto whole = manifest("0.2.0", loopbackInstaller);
  // The head promises 64 bytes more than are sent, so the JSON is complete but the transfer is
  // not.
  answer(200, whole, whole.size() + 64);
  const auto result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Маніфест оновлення не пройшов перевірку.");
  EXPECT_TRUE(notices_.empty());
  EXPECT_TRUE(opened_.empty());

  answer(404, "not found", 64);
  ASSERT_TRUE(check());  // the status alone decides; the body is not read
  EXPECT_EQ(notices_.size(), 1u);
}

TEST_F(CheckUpdatesTest, NoAnswerMeansTheCheckCouldNotRun) {
  // The port was open during SetUp and is closed only now, so the request fails without any HTTP
  // status. That gives a text different from both the unavailable and the rejected case.
  server_->close();
  const auto result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Не вдалося перевірити оновлення. Повторіть пізніше.");
  EXPECT_TRUE(notices_.empty());
}

}  // namespace
}  // namespace keln
