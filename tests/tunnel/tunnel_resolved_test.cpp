// The tunnel's DNS with a real systemd-resolved (the lab is described in leak_lab.h): while
// connected, the tunnel's link has the configuration's servers and the catch-all routing domain,
// so lookups through resolved's stub go through the tunnel and none to the physical link's
// resolver; the endpoint's name is still found under the kill switch; and after a stop, the
// helper quitting, and a killed helper's restart, lookups go where they went before.
//
// resolved runs in the client's network namespace and in a mount namespace of this test's own,
// unpacked from its package (tests/tunnel/unpack_resolved) rather than installed, so that this
// machine's resolver is never touched: /run is a fresh tmpfs there (its system bus, which is the
// test's, and /run/systemd/resolve), /usr/bin gains resolvectl, /etc/passwd gains resolved's user,
// and /etc/resolv.conf names resolved's stub.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/tunnel/fake_logind.h"
#include "tests/tunnel/leak_lab.h"
#include "tunnel/dataplane/daemon_log.h"
#include "tunnel/dataplane/process.h"

namespace keln::tunnel {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path unpacked = KELN_RESOLVED_DIR;
const std::string stubResolvConf = "nameserver 127.0.0.53\noptions timeout:2 attempts:1\n";

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Status bindFile(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return systemError("binding " + target.string());
  return {};
}

// The whole test process moves into a mount namespace of its own before any thread starts, and
// gives resolved what it needs there.
Status prepareMountNamespace(const std::filesystem::path& scratch) {
  if (::unshare(CLONE_NEWNS) != 0) return systemError("a mount namespace of the test's");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return systemError("making / private");
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return systemError("a tmpfs on /run");
  const auto binaries = "lowerdir=" + (unpacked / "usr/bin").string() + ":/usr/bin";
  if (::mount("overlay", "/usr/bin", "overlay", MS_RDONLY, binaries.c_str()) != 0)
    return systemError("resolvectl in /usr/bin");
  std::filesystem::create_directories(scratch);
  std::ofstream(scratch / "passwd") << readAll("/etc/passwd")
                                    << "systemd-resolve:x:991:991::/run/systemd/resolve:/usr/sbin/nologin\n";
  std::ofstream(scratch / "group") << readAll("/etc/group") << "systemd-resolve:x:991:\n";
  std::ofstream(scratch / "resolv.conf") << stubResolvConf;
  for (const auto* name : {"passwd", "group", "resolv.conf"}) {
    if (auto bound = bindFile(scratch / name, std::filesystem::path("/etc") / name); !bound) return bound;
  }
  std::filesystem::create_directories("/run/systemd/resolved.conf.d");
  std::filesystem::create_directories("/run/dbus");
  // Only the links' unicast servers: nothing multicast of resolved's own on the physical link.
  std::ofstream("/run/systemd/resolved.conf.d/lab.conf") << "[Resolve]\nLLMNR=no\nMulticastDNS=no\n";
  return {};
}

class ResolvedSandbox : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) return skip("needs root");
    auto unpackedNow = runProgram({KELN_UNPACK_RESOLVED, unpacked.string()}, {}, 120s);
    if (!unpackedNow || unpackedNow->exitCode != 0)
      return skip("systemd-resolved cannot be unpacked: " +
                  (unpackedNow ? unpackedNow->output : unpackedNow.error().text));
    scratch_.emplace();
    if (auto prepared = prepareMountNamespace(scratch_->path()); !prepared) return skip(prepared.error().text);
  }
  void TearDown() override { scratch_.reset(); }
  static const std::optional<std::string>& blocker() { return blocker_; }

 private:
  static void skip(std::string why) { blocker_ = std::move(why); }
  static inline std::optional<std::string> blocker_;
  std::optional<testing::TempDir> scratch_;  // only for a run, not a listing of the tests
};

[[maybe_unused]] const auto* const sandbox = ::testing::AddGlobalTestEnvironment(new ResolvedSandbox);

class TunnelResolvedTest : public TunnelLeakLab {
 protected:
  void SetUp() override {
    if (const auto& blocker = ResolvedSandbox::blocker()) GTEST_SKIP() << *blocker;
    ASSERT_NO_FATAL_FAILURE(TunnelLeakLab::SetUp());
    if (IsSkipped()) return;
    // The system bus the helper and resolvectl find at its usual place.
    auto bus = testing::FakeLogind::start(*client_, "/run/dbus");
    ASSERT_TRUE(bus) << bus.error().text;
    bus_ = std::move(*bus);
    auto resolved = testing::NamespacedProcess::start(*client_, {(unpacked / "lib/systemd/systemd-resolved").string()});
    ASSERT_TRUE(resolved) << resolved.error().text;
    resolved_ = std::move(*resolved);
    ASSERT_TRUE(testing::eventually([] { return std::filesystem::exists("/run/systemd/resolve/io.systemd.Resolve"); }))
        << "systemd-resolved did not start";
    // The physical link's resolver, as the system's network manager would give it.
    ASSERT_TRUE(resolvectl({"dns", clientVeth_, testing::serverVethAddress}));
    std::ofstream(resolvConf()) << stubResolvConf;
    dnsMode_ = "resolved";
    ASSERT_NO_FATAL_FAILURE(restartDaemon());
    ASSERT_TRUE(testing::eventually([&] { return lookUpName(*client_, labSystemName).has_value(); }));
    ASSERT_EQ(lookUpName(*client_, labSystemName).value_or("failed"), testing::serverVethAddress);
  }
  void TearDown() override {
    daemon_.reset();
    resolved_.reset();
    bus_.reset();
    TunnelLeakLab::TearDown();
  }

  Result<std::string> resolvectl(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "resolvectl");
    return client_->output(std::move(arguments));
  }

  // Connected: the tunnel's link holds its server and "~.", and lookups go through the tunnel.
  void expectTunnelDns(const std::string& when) {
    EXPECT_NE(resolvectl({"dns", clientInterface_}).value_or("").find(labServerTunnel), std::string::npos) << when;
    EXPECT_NE(resolvectl({"domain", clientInterface_}).value_or("").find("~."), std::string::npos) << when;
    expectLookupsThroughTheTunnel(when);
  }
  // The tunnel's link is gone from resolved, and the resolver file was never written.
  void expectLinkGone(const std::string& when) {
    EXPECT_TRUE(testing::eventually([&] { return !resolvectl({"dns", clientInterface_}); })) << when;
    EXPECT_EQ(readAll(resolvConf()), stubResolvConf) << when << ": the resolver file is resolved's, never written";
  }
  // Back as before, the block lifted too: lookups reach the physical link's resolver again.
  void expectRestored(const std::string& when) {
    expectLinkGone(when);
    EXPECT_TRUE(testing::eventually([&] { return lookUpName(*client_, labSystemName).has_value(); })) << when;
    EXPECT_EQ(lookUpName(*client_, labSystemName).value_or("failed"), testing::serverVethAddress) << when;
  }

  std::unique_ptr<testing::FakeLogind> bus_;
  std::unique_ptr<testing::NamespacedProcess> resolved_;
};

TEST_F(TunnelResolvedTest, TheTunnelsServersTakeEveryLookupAndGiveThemBack) {
  auto client = connect();
  ASSERT_TRUE(client && client->watch());
  const auto manager = save(*client, true);
  // The endpoint is a name, found under the kill switch at the servers resolved asks.
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, config()));
  expectTunnelDns("connected");

  ASSERT_TRUE(client->stop(manager));
  EXPECT_EQ(awaitStatus(*client, manager, ConnectionStatus::Disconnected),
            (std::vector{ConnectionStatus::Disconnecting, ConnectionStatus::Disconnected}));
  ASSERT_TRUE(testing::eventually([&] { return !killSwitchPresent(); }));
  expectRestored("after the stop");

  // The helper quits while connected: the link goes, the block of the wanted tunnel stays.
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, config()));
  expectTunnelDns("connected again");
  client.reset();
  ASSERT_TRUE(daemon_->stop());
  daemon_.reset();
  expectLinkGone("after the helper quit");
  EXPECT_TRUE(killSwitchPresent());

  // Killed while connected, then restarted: the stop of the restarted one gives everything back.
  ASSERT_NO_FATAL_FAILURE(startDaemon(resolvConf()));
  client = connect();
  ASSERT_TRUE(client && client->watch());
  ASSERT_NO_FATAL_FAILURE(connectTunnel(*client, manager, config()));
  expectTunnelDns("connected before the kill");
  client.reset();
  ASSERT_TRUE(daemon_->signal(SIGKILL));
  daemon_.reset();
  ASSERT_NO_FATAL_FAILURE(startDaemon(resolvConf()));
  expectLinkGone("after the killed helper's restart");
  client = connect();
  ASSERT_TRUE(client && client->stop(manager));
  ASSERT_TRUE(testing::eventually([&] { return !killSwitchPresent(); }));
  expectRestored("after the restarted helper's stop");
  expectNothingLeft("after the stop");
  printMatrix("DNS probes to the physical link's resolver, systemd-resolved");
}

}  // namespace
}  // namespace keln::tunnel
