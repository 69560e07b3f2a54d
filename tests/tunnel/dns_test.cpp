// The helper's DNS pieces without a network: the resolver file it keeps aside and puts back,
// resolvconf, and the wire format of its own lookups of the endpoints' names.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/tunnel/daemon_process.h"
#include "tunnel/dataplane/dns.h"
#include "tunnel/dataplane/name_lookup.h"
#include "tunnel/dataplane/resolv_conf.h"

namespace keln::tunnel {
namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<IpAddress> addresses(std::initializer_list<const char*> texts) {
  std::vector<IpAddress> parsed;
  for (const auto* text : texts) parsed.push_back(*IpAddress::parse(text));
  return parsed;
}

class TunnelResolvConfTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "resolv.conf"; }
  std::filesystem::path kept() const { return dir_.path() / "state" / "resolv.conf.kept"; }
  ResolvConf resolvConf() const { return ResolvConf(file(), kept()); }
  void SetUp() override {
    std::filesystem::create_directory(dir_.path() / "state");
    std::ofstream(file()) << former;
  }
  const std::string former = "nameserver 198.18.9.9\nsearch home.test\n";
  testing::TempDir dir_;
};

TEST_F(TunnelResolvConfTest, TheTunnelsServersReplaceTheFileUntilItIsPutBack) {
  auto conf = resolvConf();
  ASSERT_TRUE(conf.install(addresses({"198.19.0.1", "2001:db8:1::1"}), {"corp.test"}));
  const auto installed = readAll(file());
  EXPECT_EQ(ResolvConf::servers(installed), addresses({"198.19.0.1", "2001:db8:1::1"}));
  EXPECT_NE(installed.find("search corp.test\n"), std::string::npos) << installed;
  EXPECT_EQ(installed.find("198.18.9.9"), std::string::npos) << "the former resolver must not be asked";
  EXPECT_EQ(conf.systemServers(), addresses({"198.18.9.9"})) << "the system's own, from the kept copy";
  struct stat info {};
  ASSERT_EQ(stat(kept().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A second install (the tunnel built again) keeps the first copy, not ours.
  ASSERT_TRUE(conf.install(addresses({"198.19.0.53"}), {}));
  // A helper started after a crash puts back what the first one replaced.
  resolvConf().restore();
  EXPECT_EQ(readAll(file()), former);
  EXPECT_FALSE(std::filesystem::exists(kept()));
  resolvConf().restore();
  EXPECT_EQ(readAll(file()), former) << "nothing kept, nothing done";
}

TEST_F(TunnelResolvConfTest, ALinkComesBackAsTheLinkItWas) {
  const auto target = dir_.path() / "managed-by-another-tool";
  std::ofstream(target) << "nameserver 198.18.7.7\n";
  std::filesystem::remove(file());
  std::filesystem::create_symlink(target, file());
  auto conf = resolvConf();
  ASSERT_TRUE(conf.install(addresses({"198.19.0.1"}), {}));
  EXPECT_FALSE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(readAll(target), "nameserver 198.18.7.7\n") << "the other tool's file is not written through the link";
  EXPECT_EQ(conf.systemServers(), addresses({"198.18.7.7"}));
  conf.restore();
  ASSERT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(std::filesystem::read_symlink(file()), target);
}

TEST_F(TunnelResolvConfTest, AFileSomeoneElseWroteMeanwhileStays) {
  auto conf = resolvConf();
  ASSERT_TRUE(conf.install(addresses({"198.19.0.1"}), {}));
  std::filesystem::remove(file());
  std::ofstream(file()) << "nameserver 198.18.3.3\n";
  conf.restore();
  EXPECT_EQ(readAll(file()), "nameserver 198.18.3.3\n");
  EXPECT_FALSE(std::filesystem::exists(kept()));
}

// A resolvconf of the test's: it logs each call (arguments, then what it read) and, as one with
// exclusive servers does, names only the servers it was given in the file until they are deleted.
// One without exclusive servers refuses -x, as Debian's does.
class TunnelResolvconfTest : public TunnelResolvConfTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TunnelResolvConfTest::SetUp();
    // As keln-tunneld does: a resolvconf that exits before it reads its input must not end the
    // process writing it (the stand-in refusing -x does just that).
    std::signal(SIGPIPE, SIG_IGN);
    const bool exclusive = GetParam();
    std::ofstream(program()) << "#!/bin/sh\n"
                             << "echo \"$*\" >> " << log() << "\n"
                             << (exclusive ? "" : "[ \"$1\" = -x ] && exit 99\n") << "case \"$1$2\" in\n"
                             << "  -x-a) cat > " << file() << "; cat " << file() << " >> " << log() << " ;;\n"
                             << "  -d*) printf '" << former << "' > " << file() << " ;;\n"
                             << "esac\n";
    std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
  }
  std::filesystem::path program() const { return dir_.path() / "resolvconf"; }
  std::filesystem::path log() const { return dir_.path() / "calls"; }
  Dns dns(DnsMode mode) const {
    return Dns(DnsSettings{
        .mode = mode, .interfaceName = "kelntest", .resolvConf = file(), .kept = kept(), .resolvconf = program()});
  }
};

TEST_P(TunnelResolvconfTest, TheTunnelsServersAreExclusiveOrTheFileIsManaged) {
  const bool exclusive = GetParam();
  // Automatic picks systemd-resolved where it serves the system: not the test's to change.
  if (std::filesystem::exists("/run/systemd/resolve/io.systemd.Resolve")) GTEST_SKIP() << "systemd-resolved runs here";
  auto dns = this->dns(DnsMode::Automatic);
  ASSERT_EQ(dns.apply(addresses({"198.19.0.1"}), {"corp.test"}), DnsOutcome::Applied);
  EXPECT_EQ(ResolvConf::servers(readAll(file())), addresses({"198.19.0.1"}));
  EXPECT_NE(readAll(file()).find("search corp.test"), std::string::npos);
  EXPECT_EQ(dns.systemServers(), addresses({"198.18.9.9"})) << "the endpoints' names are looked up there";
  EXPECT_EQ(std::filesystem::exists(kept()), !exclusive) << "the file is kept aside only when the helper writes it";
  EXPECT_TRUE(readAll(log()).starts_with("-x -a kelntest\nnameserver 198.19.0.1\nsearch corp.test\n") == exclusive)
      << readAll(log());

  dns.revert();
  EXPECT_EQ(readAll(file()), former);
  EXPECT_FALSE(std::filesystem::exists(kept()));
  if (exclusive) {
    EXPECT_NE(readAll(log()).find("-d kelntest -f\n"), std::string::npos) << readAll(log());
  }
  // A helper started after a crash deletes what resolvconf may hold under the tunnel's name.
  std::filesystem::remove(log());
  this->dns(DnsMode::Automatic).removeLeftovers();
  EXPECT_EQ(readAll(log()), "-d kelntest -f\n");
  std::filesystem::remove(log());
  this->dns(DnsMode::None).removeLeftovers();
  EXPECT_FALSE(std::filesystem::exists(log())) << "--dns none touches nothing";
}

TEST_P(TunnelResolvconfTest, ResolvconfAsTheModeRefusesWhatItCannotDo) {
  auto dns = this->dns(DnsMode::Resolvconf);
  EXPECT_EQ(dns.apply(addresses({"198.19.0.1"}), {}).has_value(), GetParam());
  dns.revert();
  EXPECT_EQ(readAll(file()), former);
  EXPECT_FALSE(std::filesystem::exists(kept())) << "never the file in this mode";
}

INSTANTIATE_TEST_SUITE_P(Exclusive, TunnelResolvconfTest, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "Exclusive" : "NotExclusive"; });

// systemd-resolved, through a resolvectl of the test's that logs its calls: the tunnel's link
// gets the servers and the catch-all routing domain, so no other link's resolver is asked, and
// gives them back; the resolver file is never written. The endpoints' names are looked up at the
// servers resolved asks, as they were before the tunnel's joined them: its stub, which the file
// names, could not reach them past the block.
TEST_F(TunnelResolvConfTest, WithSystemdResolvedTheLinkTakesEveryQuery) {
  const auto program = dir_.path() / "resolvectl";
  const auto calls = dir_.path() / "calls";
  std::ofstream(program) << "#!/bin/sh\necho \"$*\" >> " << calls << "\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  Dns dns(DnsSettings{.mode = DnsMode::Resolved,
                      .interfaceName = "kelntest",
                      .resolvConf = file(),
                      .kept = kept(),
                      .resolvectl = program,
                      .resolvedServers = dir_.path() / "resolved-servers"});
  std::ofstream(file()) << "nameserver 127.0.0.53\n";
  std::ofstream(dir_.path() / "resolved-servers") << "nameserver 198.18.0.2\nnameserver 2001:db8::53\n";
  EXPECT_EQ(dns.systemServers(), addresses({"198.18.0.2", "2001:db8::53"}));
  ASSERT_EQ(dns.apply(addresses({"198.19.0.1", "2001:db8:1::1"}), {"corp.test"}), DnsOutcome::Applied);
  std::ofstream(dir_.path() / "resolved-servers") << "nameserver 198.19.0.1\nnameserver 198.18.0.2\n";
  EXPECT_EQ(dns.systemServers(), addresses({"198.18.0.2", "2001:db8::53"})) << "the system's, not the tunnel's";
  EXPECT_EQ(readAll(calls),
            "dns kelntest 198.19.0.1 2001:db8:1::1\ndomain kelntest ~. corp.test\ndefault-route kelntest yes\n");
  dns.revert();
  EXPECT_TRUE(readAll(calls).ends_with("yes\nrevert kelntest\n")) << readAll(calls);
  dns.revert();
  EXPECT_EQ(std::ranges::count(readAll(calls), '\n'), 4) << "only what it set is taken back";
  EXPECT_EQ(readAll(file()), "nameserver 127.0.0.53\n");
  EXPECT_FALSE(std::filesystem::exists(kept()));
}

TEST(TunnelNameLookupTest, AnAnswerGivesTheAddressesOfTheTypeAsked) {
  auto query = dnsQuery(0x1234, "peer.keln.test", 1);
  ASSERT_TRUE(query) << query.error().text;
  EXPECT_EQ(*query, std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                                "\x04peer\x04keln\x04test\x00\x00\x01\x00\x01",
                                32));
  // The question back, a CNAME by a pointer to it, then two A records and an AAAA one.
  std::string answer = *query;
  answer[2] = '\x81', answer[3] = '\x80', answer[7] = 4;
  answer += std::string("\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x02\xc0\x0c", 14);
  answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc6\x12\x00\x02", 16);
  answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc6\x12\x00\x06", 16);
  answer += std::string("\xc0\x0c\x00\x1c\x00\x01\x00\x00\x00\x3c\x00\x10", 12) + std::string(16, '\x01');
  auto found = dnsAnswerAddresses(answer, 0x1234, 1);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(*found, addresses({"198.18.0.2", "198.18.0.6"}));
  auto v6 = dnsAnswerAddresses(answer, 0x1234, 28);
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, addresses({"101:101:101:101:101:101:101:101"}));

  struct Case {
    const char* what;
    std::string datagram;
    bool refused;
  };
  std::string noSuchName = answer.substr(0, 32);
  noSuchName[3] = '\x83';
  for (const auto& [what, datagram, refused] : std::vector<Case>{
           {"another query's id", "\x99" + answer.substr(1), true},
           {"a query, not an answer", *query, true},
           {"cut short", answer.substr(0, answer.size() - 3), true},
           {"a pointer past the end", answer.substr(0, 32) + "\xc0", true},
           {"no such name", noSuchName, false},
       }) {
    auto read = dnsAnswerAddresses(datagram, 0x1234, 1);
    EXPECT_EQ(!read, refused) << what;
    if (read) {
      EXPECT_TRUE(read->empty()) << what;
    }
  }
  EXPECT_FALSE(dnsQuery(1, "a..b", 1));
  EXPECT_FALSE(dnsQuery(1, std::string(64, 'a') + ".test", 1));
}

}  // namespace
}  // namespace keln::tunnel
