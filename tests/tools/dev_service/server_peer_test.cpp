// The development service with a real server peer: what it asks the server's WireGuard
// interface and what the issued configurations name. The interface is a stand-in socket here;
// the tunnel tests run the real thing.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "tests/tools/dev_service/running_service.h"
#include "tools/dev-service/state_file.h"
#include "tools/dev-service/world.h"

namespace keln::dev {
namespace {

// WireGuard keys are 32 bytes, and configurations carry them in base64.
const std::string serverKey = base64Encode(std::string(32, 'S'));

// Answers each configuration request with `answer` and keeps what it was asked.
class FakeUapiSocket {
 public:
  // The socket is bound and listening before the constructor returns, so a client can connect at
  // once, even if the thread has not reached accept() yet.
  explicit FakeUapiSocket(std::string answer) : answer_(std::move(answer)) {
    // mkdtemp() writes the unique name over the X's, so this has to be a writable array and not a
    // pointer to a literal. The path stays short because sun_path holds only about a hundred
    // bytes.
    char pattern[] = "/tmp/keln-uapi-test-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/wg.sock";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    // Started last, since serve() uses the listening descriptor straight away.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutdown() makes the blocked accept() fail, which ends serve(); only after
  // the join is the descriptor closed, so the thread cannot use a number that has been given to
  // something else.
  ~FakeUapiSocket() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  // Returns a copy made under the lock, because the serving thread may append while the test
  // reads.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Handles one connection at a time, with one request and one answer on each.
  void serve() {
    while (true) {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char chunk[4096];
      // A request ends with an empty line and may arrive in several pieces. If the client closes
      // early, what came so far is still recorded.
      while (request.find("\n\n") == std::string::npos) {
        const ssize_t n = recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the answer is sent, so a caller that has read the answer finds its
        // request in requests(). The tests count requests right after issue() and rely on this.
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      (void)!send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      close(client);
    }
  }

  std::string answer_;
  std::string dir_, path_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// `uapi` is declared before `world`, so it is listening when the peer is created from its path and
// outlives the world on destruction.
struct Fixture {
  explicit Fixture(const std::string& answer) : uapi(answer) {
    world = std::move(*World::create(std::nullopt));
    auto peer = ServerPeer::create({uapi.path(), serverKey, "198.18.0.2:51820", "198.19.0.0/24"});
    EXPECT_TRUE(peer) << peer.error().text;
    world->useServerPeer(*peer);
    localId = *world->createAccount("peer@keln.test", "peer-password", true, false);
  }
  // Every call is for the same account, so two device names compete for one session.
  BackendResult<IssuedConfig> issue(const std::string& device) {
    return world->issueConfig(localId, IssueRequest{device, "Keln macOS", "nl-ams", "macos_wireguard"});
  }
  FakeUapiSocket uapi;
  std::unique_ptr<World> world;
  std::string localId;
};

std::string lineValue(const std::string& text, const std::string& key) {
  const auto at = text.find(key + " = ");
  if (at == std::string::npos) return {};
  const auto start = at + key.size() + 3;
  return text.substr(start, text.find('\n', start) - start);
}

// The interface protocol writes keys as 64 hex digits where the configuration has base64, so they
// must be converted before comparing. The input has to be valid base64, as the decoded result is
// used unchecked.
std::string hexOf(const std::string& base64) { return hexEncode(*base64Decode(base64)); }

TEST(ServerPeerTest, IssuedConfigurationsNameTheServerAndAdmitTheDevice) {
  // errno=0 is the protocol's success answer.
  Fixture fixture("errno=0\n\n");
  auto first = fixture.issue("device-a");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(lineValue(first->wgConfig, "PublicKey"), serverKey);
  EXPECT_EQ(lineValue(first->wgConfig, "Endpoint"), "198.18.0.2:51820");
  // The pool's .1 is the server's own address, named as DNS below, so devices start at .2.
  EXPECT_EQ(lineValue(first->wgConfig, "Address"), "198.19.0.2/32");
  EXPECT_EQ(lineValue(first->wgConfig, "DNS"), "198.19.0.1");

  auto requests = fixture.uapi.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The device's own public key is not in its configuration; the server learns it here.
  const auto& admitted = requests[0];
  EXPECT_TRUE(admitted.starts_with("set=1\n")) << admitted;
  EXPECT_EQ(admitted.find("replace_peers"), std::string::npos) << "other devices must keep their place";
  EXPECT_NE(admitted.find("preshared_key=" + hexOf(lineValue(first->wgConfig, "PresharedKey")) + "\n"),
            std::string::npos);
  // The match includes the closing empty line, so the address is the last setting of the request.
  EXPECT_NE(admitted.find("replace_allowed_ips=true\nallowed_ip=198.19.0.2/32\n\n"), std::string::npos) << admitted;

  // A new configuration for the same device retires its old key and keeps its address.
  const auto firstDeviceKey = admitted.substr(admitted.find("public_key=") + 11, 64);
  // The key was cut out of the request as the 64 hex digits after the 11 characters of
  // "public_key=".
  auto second = fixture.issue("device-a");
  ASSERT_TRUE(second);
  EXPECT_EQ(lineValue(second->wgConfig, "Address"), "198.19.0.2/32");
  requests = fixture.uapi.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Removal and admission travel in one request, with the old key first.
  EXPECT_TRUE(requests[1].starts_with("set=1\npublic_key=" + firstDeviceKey + "\nremove=true\npublic_key="))
      << requests[1];

  // Another device takes the session: it gets the next address, the first device's key goes.
  const auto secondDeviceKey = requests[1].substr(requests[1].rfind("public_key=") + 11, 64);
  // This request named two keys, the retired one and the new one, so rfind() was needed to pick
  // the new one.
  auto other = fixture.issue("device-b");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->replacedPreviousDevice);
  EXPECT_EQ(lineValue(other->wgConfig, "Address"), "198.19.0.3/32");
  EXPECT_NE(fixture.uapi.requests().at(2).find("public_key=" + secondDeviceKey + "\nremove=true\n"), std::string::npos);
}

// A simulated run saved the device at 10.66.0.3, another account's device at the pool's first
// address, and a count far beyond the pool; the real server's run still gives each device an
// address the server routes.
TEST(ServerPeerTest, AddressesComeFromThePoolWhateverAnEarlierRunSaved) {
  // Declared first and so removed last, after the world that uses the state file in it is gone.
  testing::TemporaryFolder folder;
  const auto stateFile = folder.path() / "world.json";
  std::string localId;
  {
    // The inner scope ends this world before the second one opens the same file. The account is
    // saved there too, so `localId` remains valid afterwards.
    auto simulated = std::move(*World::create(stateFile));
    localId = *simulated->createAccount("peer@keln.test", "peer-password", true, false);
    const auto other = *simulated->createAccount("other@keln.test", "other-password", true, false);
    ASSERT_TRUE(simulated->issueConfig(localId, IssueRequest{"device-a", "Keln macOS", "nl-ams", "macos_wireguard"}));
    ASSERT_TRUE(simulated->issueConfig(other, IssueRequest{"device-o", "Keln macOS", "nl-ams", "macos_wireguard"}));
    auto saved = simulated->persistentState();
    // Also confirms that profile 0 is device-a, as the edits below depend on the order of the
    // profiles.
    ASSERT_EQ(saved["profiles"][0]["address"], "10.66.0.3");
    saved["profiles"][1]["address"] = "198.19.0.2";
    // A /24 has 256 addresses, so continuing from this count would leave the pool.
    saved["nextAddress"] = 5000;
    ASSERT_TRUE(writeStateFile(stateFile, saved));
  }

  FakeUapiSocket uapi("errno=0\n\n");
  auto world = std::move(*World::create(stateFile));
  world->useServerPeer(*ServerPeer::create({uapi.path(), serverKey, "198.18.0.2:51820", "198.19.0.0/24"}));
  // A refused issue yields an empty address, so the comparison fails without reading a missing
  // configuration.
  const auto issue = [&](const std::string& device) {
    auto issued = world->issueConfig(localId, IssueRequest{device, "Keln macOS", "nl-ams", "macos_wireguard"});
    EXPECT_TRUE(issued) << device;
    return issued ? lineValue(issued->wgConfig, "Address") : "";
  };
  EXPECT_EQ(issue("device-a"), "198.19.0.3/32");
  EXPECT_EQ(issue("device-a"), "198.19.0.3/32");
  EXPECT_EQ(issue("device-b"), "198.19.0.4/32");
  const auto requests = uapi.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The server must be told the same address that the configuration names.
  EXPECT_NE(requests[0].find("allowed_ip=198.19.0.3/32\n"), std::string::npos) << requests[0];
}

TEST(ServerPeerTest, AServerThatRefusesTheDeviceMeansNoConfiguration) {
  // Any errno other than 0 is a refusal; 22 is EINVAL.
  Fixture fixture("errno=22\n\n");
  auto refused = fixture.issue("device-a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_EQ(refused.error().code, "SERVER_PEER_UNAVAILABLE");
  // A refusal must not leave the account with a session that the server does not know.
  EXPECT_EQ(fixture.world->vpnSession(fixture.localId)["status"], "inactive");
}

TEST(ServerPeerTest, OptionsAreChecked) {
  // Each of these four has one bad option: no socket path, a malformed key, an endpoint without a
  // port, and a pool of two addresses, which has no room for a device.
  EXPECT_FALSE(ServerPeer::create({"", serverKey, "198.18.0.2:51820"}));
  EXPECT_FALSE(ServerPeer::create({"/run/wg.sock", "not-a-key", "198.18.0.2:51820"}));
  EXPECT_FALSE(ServerPeer::create({"/run/wg.sock", serverKey, "198.18.0.2"}));
  EXPECT_FALSE(ServerPeer::create({"/run/wg.sock", serverKey, "198.18.0.2:51820", "198.19.0.0/31"}));
  // The smallest pool that works: .0 is the network, .1 the server, .2 the only device and .3 the
  // broadcast address. The test opens no socket at this path, so the options alone decide.
  auto small = ServerPeer::create({"/run/wg.sock", serverKey, "198.18.0.2:51820", "198.19.0.0/30"});
  ASSERT_TRUE(small);
  // The argument is the offset from the start of the pool, so 2 gives .2 and 3 would be the
  // broadcast address.
  EXPECT_EQ(small->deviceAddress(2).value_or(""), "198.19.0.2");
  EXPECT_FALSE(small->deviceAddress(3));
  // Only a bare IPv4 address that a device could hold counts, so the last entry fails for its
  // "/32" although the address itself is in the pool.
  for (const auto& [address, inPool] : std::vector<std::pair<std::string, bool>>{{"198.19.0.2", true},
                                                                                 {"198.19.0.1", false},
                                                                                 {"198.19.0.0", false},
                                                                                 {"198.19.0.3", false},
                                                                                 {"10.66.0.2", false},
                                                                                 {"198.19.1.2", false},
                                                                                 {"2001:db8::2", false},
                                                                                 {"", false},
                                                                                 {"198.19.0.2/32", false}}) {
    EXPECT_EQ(small->isDeviceAddress(address), inPool) << address;
  }
}

}  // namespace
}  // namespace keln::dev
