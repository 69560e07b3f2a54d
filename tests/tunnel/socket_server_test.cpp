// The socket server in this process, with short limits: no client, however it behaves, keeps the
// others out or holds back their events.

#include "tunnel/daemon/socket_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/tunnel/daemon_process.h"
#include "tests/tunnel/network_lab.h"
#include "tunnel/protocol/tunnel_client.h"

namespace keln::tunnel {
namespace {

using namespace std::chrono_literals;

using keln::testing::patience;

// A connection that sends only what the test tells it to, and reads only when told.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  RawClient(const RawClient&) = delete;
  ~RawClient() { ::close(fd_); }

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0; }
  // Lines sent to this client and not read yet; reading them is left to readUntilClosed.
  long linesWaiting() const {
    std::string peeked(1 << 16, '\0');
    const auto got = ::recv(fd_, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    return got > 0 ? std::ranges::count(peeked.substr(0, static_cast<std::size_t>(got)), '\n') : 0;
  }
  // Everything the server sends until it hangs up, or nullopt when it has not within `limit`.
  std::optional<std::string> readUntilClosed(std::chrono::milliseconds limit) {
    LineChannel channel(::dup(fd_), maxLineBytes);
    std::string all, line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto outcome = channel.readLine(line, left);
      if (!outcome || *outcome == LineChannel::ReadOutcome::Closed) return all;
      if (*outcome != LineChannel::ReadOutcome::Line) return std::nullopt;
      all += line + "\n";
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

class TunnelSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = ManagerStore::open(dir_.path() / "managers.json");
    ASSERT_TRUE(store) << store.error().text;
    store_.emplace(std::move(*store));
    controller_.emplace(dataPlane_, [](const std::string&, const SessionState&) {});
    service_.emplace(*store_, *controller_, "provider");
  }

  void listen(SocketLimits limits) {
    auto folder = SocketFolder::open(socketPath());
    ASSERT_TRUE(folder) << folder.error().text;
    auto server =
        SocketServer::listen(std::move(*folder), AllowedPeer{AllowedPeer::Kind::User, geteuid(), 0}, *service_, limits);
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(*server);
  }

  std::filesystem::path socketPath() const { return dir_.path() / "socket"; }

  // A new client gets an answer, within the test's patience.
  bool newClientServed() {
    return testing::eventually(
        [&] {
          auto client = TunnelClient::connect(socketPath(), patience);
          return client && (*client)->loadAll().has_value();
        },
        patience);
  }

  testing::TempDir dir_;
  DataPlane dataPlane_{DataPlaneOptions{}};  // never asked to bring a tunnel up
  std::optional<ManagerStore> store_;
  std::optional<TunnelController> controller_;
  std::optional<Service> service_;
  std::unique_ptr<SocketServer> server_;
};

TEST_F(TunnelSocketServerTest, HalfLinesAndIdleConnectionsCannotFillTheServer) {
  ASSERT_NO_FATAL_FAILURE(listen({.lineTimeout = 1s, .idleTimeout = 5s}));
  std::vector<std::unique_ptr<RawClient>> holders;
  for (std::size_t i = 0; i < SocketServer::maxConnections; ++i) {
    holders.push_back(std::make_unique<RawClient>(socketPath()));
    ASSERT_TRUE(holders.back()->connected());
    // Half of them start a line and never end it; the others never send a byte.
    if (i % 2 == 0) {
      ASSERT_TRUE(holders.back()->send(R"({"id":1,"method":"lo)"));
    }
  }
  EXPECT_TRUE(newClientServed()) << "the held connections kept a new client out";
  for (std::size_t i = 0; i < holders.size(); ++i) {
    const auto received = holders[i]->readUntilClosed(patience);
    ASSERT_TRUE(received) << i << " was never hung up on";
    if (i % 2 == 0) {
      EXPECT_EQ(*received, R"({"id":null,"error":{"code":"invalidRequest","message":"the line did not end in time"}})"
                           "\n");
    } else {
      EXPECT_EQ(*received, "") << "an idle connection is closed without a word";
    }
  }
}

TEST_F(TunnelSocketServerTest, AWatcherKeepsItsConnectionWhileIdle) {
  ASSERT_NO_FATAL_FAILURE(listen({.lineTimeout = 1s, .idleTimeout = 1s}));
  auto watcher = TunnelClient::connect(socketPath(), patience);
  ASSERT_TRUE(watcher && (*watcher)->watch());
  // Well past the idle limit, it still gets its events.
  auto none = (*watcher)->nextEvent(3s);
  ASSERT_TRUE(none) << none.error().text;
  server_->publish(encodeStatusEvent("m", SessionState{ConnectionStatus::Connecting, std::nullopt}));
  auto event = (*watcher)->nextEvent(patience);
  ASSERT_TRUE(event && *event);
  EXPECT_EQ((*event)->manager, "m");
}

TEST_F(TunnelSocketServerTest, AWatcherThatNeverReadsNeitherDelaysTheOthersNorGrowsWithoutBound) {
  // Writes may wait long: only a watcher's own queue limit ends the slow one.
  ASSERT_NO_FATAL_FAILURE(listen({.writeTimeout = 10min, .maxQueuedEvents = 16}));
  RawClient slow(socketPath());
  ASSERT_TRUE(slow.connected() && slow.send(R"({"id":1,"method":"watch"})"
                                            "\n"));
  ASSERT_TRUE(testing::eventually([&] { return slow.linesWaiting() == 1; })) << "the slow watch was answered";
  auto watcher = TunnelClient::connect(socketPath(), patience);
  ASSERT_TRUE(watcher && (*watcher)->watch());
  // Far more than the slow watcher's socket buffer holds; each reaches the other watcher at once.
  constexpr int events = 3000;
  for (int i = 0; i < events; ++i) {
    const auto manager = "m" + std::to_string(i);
    server_->publish(encodeStatusEvent(manager, SessionState{ConnectionStatus::Connecting, std::nullopt}));
    auto event = (*watcher)->nextEvent(patience);
    ASSERT_TRUE(event && *event) << "event " << i << " did not arrive";
    ASSERT_EQ((*event)->manager, manager);
    // The first event reaches the slow watcher too, however late its writer is scheduled.
    if (i == 0) {
      ASSERT_TRUE(testing::eventually([&] { return slow.linesWaiting() == 2; }));
    }
  }
  // The slow watcher was hung up on once its queue overflowed, before it had them all.
  const auto received = slow.readUntilClosed(patience);
  ASSERT_TRUE(received) << "the slow watcher is still served";
  const auto lines = std::ranges::count(*received, '\n');
  EXPECT_GT(lines, 1) << "its answer and its first events were sent";
  EXPECT_LT(lines, events);
  EXPECT_TRUE(newClientServed());
}

}  // namespace
}  // namespace keln::tunnel
