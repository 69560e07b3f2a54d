/*
 * Checks the parts that surround the development service's answers: its certificate authority,
 * HTTPS listener, saved state, command line and start-up as a program. Most tests work in this
 * process on temporary folders or a RunningService; the last one spawns the built program and sees
 * only its standard output, its files and its exit status. Three of them run the same step again
 * on the same folder or file, because what they check is that the second run finds what the first
 * one left.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/http/client.h"
#include "core/http/server.h"
#include "tests/support/eventually.h"
#include "tests/tools/dev_service/running_service.h"
#include "tools/dev-service/certificate_authority.h"
#include "tools/dev-service/options.h"
#include "tools/dev-service/state_file.h"
#include "tools/dev-service/world.h"

// POSIX leaves the declaration of environ to the program; posix_spawn gets it below so that the
// child has this process's environment.
extern char** environ;

namespace keln::testing {
namespace {

// Reads in binary, so PEM text compares byte for byte. A missing file gives an empty string, not
// an error, so a caller that needs the file to exist has to check for that itself.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DevelopmentAuthority, IsMadeOnceAndReusedAfter) {
  TemporaryFolder folder;
  // The subfolder is only named here, so the call has to make it before it can write the two
  // files.
  const auto first = dev::loadOrCreateAuthority(folder.path() / "dev-service");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  const auto keyPermissions = std::filesystem::status(folder.path() / "dev-service" / "ca.key").permissions();
  // The mask keeps the six group and other bits: a key with mode 0600 or 0400 leaves nothing,
  // while 0640 leaves 0040 and fails.
  EXPECT_EQ(keyPermissions & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  const auto second = dev::loadOrCreateAuthority(folder.path() / "dev-service");
  ASSERT_TRUE(second.has_value());
  // A newly made authority would have another key, so equal text means that the second call loaded
  // the files.
  EXPECT_EQ(second->certificatePem, first->certificatePem);
  EXPECT_EQ(second->privateKeyPem, first->privateKeyPem);
  EXPECT_EQ(readFile(folder.path() / "dev-service" / "ca.pem"), first->certificatePem);

  // The unnamed stream closes at the end of this statement, so the text is on disk before the next
  // call reads it. A damaged key has to be an error: making a new authority instead would break
  // every client that trusts the old one.
  std::ofstream(folder.path() / "dev-service" / "ca.key") << "not a key";
  EXPECT_FALSE(dev::loadOrCreateAuthority(folder.path() / "dev-service").has_value());
}

TEST(HttpsListener, IsTrustedOnlyWithTheDevelopmentAuthority) {
  RunningService service;
  const auto port = service.httpsAddress().substr(service.httpsAddress().rfind(':') + 1);
  const auto fetch = [&](std::string caBundle) {
    // The connectTo entry sends connections for keln.test:443 to the local port. The URL keeps its
    // name, so the certificate is checked against keln.test and no DNS is needed.
    auto client =
        http::Client::create({.caBundle = std::move(caBundle), .connectTo = {"keln.test:443:127.0.0.1:" + port}});
    http::ClientRequest request;
    request.url = "https://keln.test/terms/";
    return (*client)->send(Context::background().withTimeout(keln::testing::patience), request);
  };
  // This fetch proves that the route and the server work, so the failure at the end can only come
  // from the other bundle.
  const auto trusted = fetch(service.caBundle());
  ASSERT_TRUE(trusted.has_value()) << trusted.error().text;
  EXPECT_EQ(trusted->status, 200);

  TemporaryFolder folder;
  const auto stranger = dev::createAuthority("Another CA");
  std::ofstream(folder.path() / "other.pem") << stranger->certificatePem;
  EXPECT_FALSE(fetch((folder.path() / "other.pem").string()).has_value());
}

TEST(HttpsListener, RefusesAKeyThatIsNotTheCertificates) {
  // Each half is valid by itself and only the pairing is wrong. Port 0 lets the system pick a free
  // port, so a port in use can't be what makes listen fail.
  const auto authority = dev::createAuthority("CA");
  const auto other = dev::createAuthority("Other");
  http::ServerOptions options;
  options.tls = http::TlsConfig{authority->certificatePem, other->privateKeyPem};
  EXPECT_FALSE(
      http::Server::listen("127.0.0.1", 0, options, [](http::Request&) { return http::Response{}; }).has_value());
  options.tls = http::TlsConfig{"garbage", authority->privateKeyPem};
  EXPECT_FALSE(
      http::Server::listen("127.0.0.1", 0, options, [](http::Request&) { return http::Response{}; }).has_value());
}

TEST(StateFile, KeepsAccountsTokensDevicesAndTheReleaseAcrossRestarts) {
  TemporaryFolder folder;
  const auto path = folder.path() / "state.json";
  // Both outlive the block below, which destroys the first world before its file is opened again;
  // nothing can then pass from one world to the other in memory.
  std::string refreshToken;
  std::string localId;
  {
    auto world = dev::World::create(path);
    ASSERT_TRUE(world.has_value()) << world.error().text;
    auto session = (*world)->signUp("kept@keln.test", "secret1");
    ASSERT_TRUE(session.has_value());
    refreshToken = session->refreshToken;
    localId = session->localId;
    ASSERT_TRUE((*world)->verifyEmail("kept@keln.test").has_value());
    ASSERT_TRUE((*world)->issueConfig(localId, {"mac-1", "Keln macOS", "de-lim", "macos_wireguard"}).has_value());
    (*world)->publishRelease(R"({"version":"9.9.9"})");
  }
  const auto text = readFile(path);
  EXPECT_EQ(text.find(refreshToken), std::string::npos) << "tokens are stored only as hashes";
  EXPECT_EQ(text.find("secret1"), std::string::npos) << "passwords are stored only as hashes";

  auto restarted = dev::World::create(path);
  ASSERT_TRUE(restarted.has_value()) << restarted.error().text;
  dev::World& world = **restarted;
  EXPECT_TRUE(world.signInWithPassword("kept@keln.test", "secret1").has_value());
  // The file holds no plain token, so this shows that the one the client kept still matches what
  // was stored.
  const auto renewed = world.refresh(refreshToken);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->localId, localId);
  EXPECT_TRUE(world.authorize(renewed->idToken).has_value());
  EXPECT_EQ(world.profiles(localId)["items"][0]["deviceId"], "mac-1");
  EXPECT_EQ(world.vpnSession(localId)["location"]["id"], "de-lim");
  EXPECT_EQ(world.release(), R"({"version":"9.9.9"})");
  // The flag is true only if the configuration issued for mac-1 before the restart was loaded;
  // with no earlier device there would be nothing to replace.
  EXPECT_EQ(world.issueConfig(localId, {"mac-2", "Keln macOS", "de-lim", "macos_wireguard"})->replacedPreviousDevice,
            true);

  // Valid JSON of the wrong shape: create has to report it, not start with an empty world.
  std::ofstream(path) << "[1,2]";
  EXPECT_FALSE(dev::World::create(path).has_value());
}

TEST(Options, ReadTheCommandLine) {
  const auto parse = [](std::vector<std::string> arguments) { return dev::parseOptions(arguments); };
  const auto defaults = parse({"--data-dir", "d"});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->port, build::devServicePort);
  EXPECT_EQ(defaults->controlPort, build::devServiceControlPort);
  EXPECT_FALSE(defaults->stateFile.has_value());
  const auto all = parse({"--port", "0", "--control-port", "8080", "--data-dir", "d", "--state", "s.json"});
  ASSERT_TRUE(all.has_value());
  // 0 is a real value, not a missing one: the program test uses it to get free ports.
  EXPECT_EQ(all->port, 0);
  EXPECT_EQ(all->controlPort, 8080);
  EXPECT_EQ(all->stateFile, std::filesystem::path("s.json"));
  // In order: no data folder, none beside another option, an option without its value, a port one
  // above the 16-bit maximum of 65535, a port that isn't a number, and an unknown option.
  for (const auto& wrong : std::vector<std::vector<std::string>>{{},
                                                                 {"--port", "1"},
                                                                 {"--data-dir"},
                                                                 {"--data-dir", "d", "--port", "65536"},
                                                                 {"--data-dir", "d", "--port", "x1"},
                                                                 {"--data-dir", "d", "--verbose", "1"}}) {
    EXPECT_FALSE(parse(wrong).has_value()) << ::testing::PrintToString(wrong);
  }
}

// The program as tests and the local run start it: one "ready" line, a clean stop on SIGTERM.
TEST(Program, AnnouncesItsPortsAndStopsCleanlyOnSigterm) {
  // Made outside the loop, so the second run finds the data folder of the first.
  TemporaryFolder folder;
  std::string firstAuthority;
  for (int run = 0; run < 2; ++run) {
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these in the order they are added: its standard output becomes the pipe's
    // write end, then it drops the read end.
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    const std::string dataDir = (folder.path() / "data").string();
    // The array holds bare pointers, so dataDir has to be a named string that outlives the spawn;
    // the null pointer ends the list.
    const char* arguments[] = {KELN_DEV_SERVICE_PROGRAM, "--port", "0", "--control-port", "0", "--data-dir",
                               dataDir.c_str(),          nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, KELN_DEV_SERVICE_PROGRAM, &actions, nullptr, const_cast<char**>(arguments), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    // While this process holds a write end, the pipe never reports its end, and a child that died
    // before its line would leave the read below waiting forever.
    close(output[1]);
    std::string line;
    char c = 0;
    while (read(output[0], &c, 1) == 1 && c != '\n') line += c;
    close(output[0]);
    unsigned https = 0;
    unsigned controlPort = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "ready %u %u", &https, &controlPort), 2) << line;
    // The command line asked for port 0, so a number other than 0 shows that the line gives the
    // ports really bound.
    EXPECT_NE(https, 0u);
    EXPECT_NE(controlPort, 0u);
    // The second start trusts the same authority as the first.
    const auto authority = readFile(folder.path() / "data" / "ca.pem");
    EXPECT_FALSE(authority.empty());
    // The first run compares the text with itself; the second makes the real comparison.
    if (run == 0) firstAuthority = authority;
    EXPECT_EQ(authority, firstAuthority);
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after WIFEXITED. A program that SIGTERM simply killed would
    // fail the first half.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
}  // namespace keln::testing
