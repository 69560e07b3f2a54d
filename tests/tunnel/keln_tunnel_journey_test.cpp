// Keln itself with the real tunnel: `Keln --simulate DIR --tunnel SOCKET` (the simulated
// desktop, keln-tunneld's VPN) with keln-core-dev and keln-dev-service, whose configurations
// name a real WireGuard server peer. Everything is driven through the page's routes, as a user
// would: sign in, connect, traffic, the peer going away and coming back, disconnect and quit.
//
//   client namespace                                      server namespace
//   Keln, keln-core, keln-dev-service (loopback)
//   keln-tunneld ── tunnel kjc<pid> 198.19.0.2 ════════ kjs<pid> 198.19.0.1:8080 (HTTP, tunnel only)
//                   veth kjv<pid> 198.18.0.1/30 ─────── 198.18.0.2/30, :51820 (peer), :8081 (HTTP, outside)
//
// keln-core-dev reaches its service on loopback, so the service runs beside it; it admits each
// device's key to the server peer over the peer's configuration socket.

#include <stdlib.h>
#include <unistd.h>

#include <fcntl.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "base/time.h"
#include "config/wireguard_key.h"
#include "daemon_process.h"
#include "dataplane/process.h"
#include "dataplane/uapi_client.h"
#include "dev_service.h"
#include "network_lab.h"
#include "support/keln_run.h"
#include "support/ui_page.h"

namespace keln::tunnel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using keln::testing::isEffect;
using keln::testing::KelnRun;
using keln::testing::UiPage;

const std::string program = KELN_DEV_BUNDLE "/Contents/MacOS/Keln";
constexpr std::uint32_t table = 51820;
const std::string serverVeth = "198.18.0.2";
const std::string serverTunnel = "198.19.0.1";
constexpr std::uint16_t peerPort = 51820;
constexpr std::uint16_t tunnelHttpPort = 8080;
constexpr std::uint16_t outsideHttpPort = 8081;

// The settable part of a WireGuard device's "get" answer: enough to bring it back as it was.
std::string deviceSettings(const std::string& got) {
  std::istringstream lines(got);
  std::string line, kept = "set=1\n";
  while (std::getline(lines, line)) {
    for (const auto* key : {"private_key=", "listen_port=", "public_key=", "preshared_key=", "allowed_ip=",
                            "persistent_keepalive_interval="}) {
      if (line.starts_with(key)) kept += line + "\n";
    }
  }
  return kept + "\n";
}

bool freshSince(const json& state, Time since) {
  const auto handshake = parseRfc3339(state["tunnel"].value("handshake", ""));
  return handshake && !handshake->isZero() && *handshake >= since;
}

Time secondAgo() { return Time::fromSystem(std::chrono::system_clock::now() - 1s); }

class KelnTunnelJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto blocker = testing::namespaceTestBlocker()) GTEST_SKIP() << *blocker;
    std::signal(SIGPIPE, SIG_IGN);
    const auto id = std::to_string(getpid());
    clientInterface_ = "kjc" + id;
    serverInterface_ = "kjs" + id;
    clientVeth_ = "kjv" + id;
    auto client = testing::NetworkNamespace::create("keln-journey-c-" + id);
    ASSERT_TRUE(client) << client.error().text;
    client_ = std::move(*client);
    auto server = testing::NetworkNamespace::create("keln-journey-s-" + id);
    ASSERT_TRUE(server) << server.error().text;
    server_ = std::move(*server);
    ASSERT_TRUE(runChecked({"ip", "link", "add", clientVeth_, "netns", client_->name(), "type", "veth", "peer", "name",
                            "kjw" + id, "netns", server_->name()}));
    ASSERT_TRUE(client_->ip({"address", "add", "198.18.0.1/30", "dev", clientVeth_}));
    ASSERT_TRUE(client_->ip({"link", "set", clientVeth_, "up"}));
    ASSERT_TRUE(server_->ip({"address", "add", serverVeth + "/30", "dev", "kjw" + id}));
    ASSERT_TRUE(server_->ip({"link", "set", "kjw" + id, "up"}));

    auto secret = runProgram({"wg", "genkey"});
    ASSERT_TRUE(secret && secret->exitCode == 0);
    const auto privateKey = secret->output.substr(0, secret->output.find('\n'));
    auto pub = runProgram({"wg", "pubkey"}, privateKey + "\n");
    ASSERT_TRUE(pub && pub->exitCode == 0);
    serverPublicKey_ = pub->output.substr(0, pub->output.find('\n'));
    ASSERT_NO_FATAL_FAILURE(startServerPeer("set=1\nprivate_key=" + WireGuardKey::fromBase64(privateKey)->hex() +
                                            "\nlisten_port=" + std::to_string(peerPort) + "\n\n"));
    auto inside = testing::HttpResponder::start(*server_, serverTunnel, tunnelHttpPort, "through the tunnel");
    ASSERT_TRUE(inside) << inside.error().text;
    tunnelHttp_ = std::move(*inside);
    auto outside = testing::HttpResponder::start(*server_, serverVeth, outsideHttpPort, "outside the tunnel");
    ASSERT_TRUE(outside) << outside.error().text;
    outsideHttp_ = std::move(*outside);

    auto daemon =
        testing::DaemonProcess::start(testing::daemonArguments(dir_.path(), clientInterface_), client_->path());
    ASSERT_TRUE(daemon) << daemon.error().text;
    daemon_.emplace(std::move(*daemon));

    // From here this thread, and what it starts, live in the client namespace.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    ASSERT_TRUE(testing::enterNamespace(*client_));
    auto service = keln::testing::DevService::start({"--wg-uapi", uapiPath(), "--wg-public-key", serverPublicKey_,
                                                     "--wg-endpoint", serverVeth + ":" + std::to_string(peerPort),
                                                     "--wg-address-pool", "198.19.0.0/24"});
    ASSERT_TRUE(service) << service.error().text;
    service_ = std::move(*service);
    std::string pattern = (std::filesystem::temp_directory_path() / "keln-tunnel-journey-XXXXXX").string();
    state_ = ::mkdtemp(pattern.data());
  }

  void TearDown() override {
    keln_.reset();
    service_.reset();
    daemon_.reset();
    if (home_ >= 0) {
      (void)::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
    serverPeer_.reset();
    tunnelHttp_.reset();
    outsideHttp_.reset();
    server_.reset();
    client_.reset();
    if (!state_.empty()) std::filesystem::remove_all(state_);
  }

  std::string uapiPath() const { return "/var/run/wireguard/" + serverInterface_ + ".sock"; }

  // The server's WireGuard peer with the given settings, its tunnel address up.
  void startServerPeer(const std::string& settings) {
    auto process = testing::NamespacedProcess::start(*server_, {"wireguard-go", "-f", serverInterface_});
    ASSERT_TRUE(process) << process.error().text;
    serverPeer_ = std::move(*process);
    const UapiClient uapi(uapiPath());
    ASSERT_TRUE(testing::eventually([&] { return uapi.reachable(); }, 10s)) << "the server peer did not start";
    ASSERT_TRUE(uapi.set(settings));
    ASSERT_TRUE(server_->ip({"address", "add", serverTunnel + "/24", "dev", serverInterface_}));
    ASSERT_TRUE(server_->ip({"link", "set", serverInterface_, "up"}));
  }

  void launch() {
    auto run = KelnRun::start(program, state_, {"--tunnel", (dir_.path() / "socket").string()});
    ASSERT_TRUE(run) << run.error().text;
    keln_ = std::move(*run);
    const auto loaded = keln_->waitFor("load");
    ASSERT_TRUE(loaded) << json(keln_->effects()).dump();
    page_ = UiPage::fromUrl((*loaded)["url"]);
    ASSERT_FALSE(page_.address.empty()) << *loaded;
  }

  int act(const std::string& name, const json& params = json::object()) {
    const auto response = page_.action(name, params);
    EXPECT_TRUE(response) << name;
    EXPECT_EQ(response ? response->status : 0, 200) << name << ": " << (response ? response->body : "");
    return response ? response->status : 0;
  }

  // Polls the page's state until `ready` holds; the last state read either way.
  json waitState(const std::function<bool(const json&)>& ready, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    json current = page_.state();
    while (!ready(current) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      current = page_.state();
    }
    return current;
  }

  bool interfaceExists() const { return client_->ip({"link", "show", "dev", clientInterface_}).has_value(); }
  std::string rules() const { return client_->output({"ip", "rule", "show"}).value_or("?"); }
  std::string tableRoutes() const {
    return client_->output({"ip", "route", "show", "table", std::to_string(table)}).value_or("") +
           client_->output({"ip", "-6", "route", "show", "table", std::to_string(table)}).value_or("");
  }
  bool killSwitchPresent() const {
    return client_->output({"nft", "list", "tables"}).value_or("").find("keln_tunneld") != std::string::npos;
  }
  void expectNothingLeft(const std::string& when) {
    EXPECT_FALSE(interfaceExists()) << when;
    EXPECT_EQ(rules().find(std::to_string(table)), std::string::npos) << when << "\n" << rules();
    EXPECT_EQ(tableRoutes(), "") << when;
    EXPECT_FALSE(killSwitchPresent()) << when;
  }
  // The kill switch refuses at once what would leave beside the tunnel.
  void expectBlocked(const std::string& when) {
    auto sent = testing::udpSend(*client_, serverVeth, outsideHttpPort, clientVeth_);
    ASSERT_FALSE(sent) << when << ": a packet left outside the tunnel";
    EXPECT_EQ(sent.error().text, "sendto: Operation not permitted") << when;
  }
  Result<std::string> throughTunnel(std::chrono::milliseconds timeout = 10s) {
    return testing::httpGet(*client_, serverTunnel, tunnelHttpPort, {.timeout = timeout, .bindDevice = ""});
  }

  testing::TempDir dir_;
  std::string clientInterface_, serverInterface_, clientVeth_, serverPublicKey_;
  std::unique_ptr<testing::NetworkNamespace> client_, server_;
  std::unique_ptr<testing::NamespacedProcess> serverPeer_;
  std::unique_ptr<testing::HttpResponder> tunnelHttp_, outsideHttp_;
  std::optional<testing::DaemonProcess> daemon_;
  int home_ = -1;
  std::unique_ptr<keln::testing::DevService> service_;
  std::filesystem::path state_;
  std::unique_ptr<KelnRun> keln_;
  UiPage page_;
};

TEST_F(KelnTunnelJourney, ConnectsCarriesTrafficRecoversAndLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_EQ(act("login", {{"email", "demo@keln.test"}, {"password", "keln-demo-pass"}}), 200);
  ASSERT_EQ(act("settings", {{"location", "nl-ams"}, {"killSwitch", true}, {"autoReconnect", true}}), 200);
  ASSERT_EQ(testing::httpGet(*client_, serverVeth, outsideHttpPort).value_or("failed"), "outside the tunnel");

  // Connect: "connected" with a handshake made after the connect.
  const auto beforeConnect = secondAgo();
  ASSERT_EQ(act("connect"), 200);
  auto current = waitState([&](const json& s) { return s["status"] == "connected" && freshSince(s, beforeConnect); });
  ASSERT_EQ(current["status"], "connected") << current.dump();
  ASSERT_TRUE(freshSince(current, beforeConnect)) << current["tunnel"].dump();
  EXPECT_EQ(current["tunnel"]["running"], true);
  EXPECT_EQ(current["tunnel"]["killSwitch"], true);
  EXPECT_EQ(current["tunnel"]["location"], "nl-ams");
  EXPECT_TRUE(interfaceExists());
  EXPECT_TRUE(killSwitchPresent());
  const auto firstStart = current["tunnel"]["started"];

  // A request through the tunnel reaches the server, and the state's counters grow.
  const auto rx = current["tunnel"]["rx"].get<std::uint64_t>();
  const auto tx = current["tunnel"]["tx"].get<std::uint64_t>();
  ASSERT_EQ(throughTunnel().value_or("failed"), "through the tunnel");
  EXPECT_EQ(tunnelHttp_->served(), 1);
  current = waitState([&](const json& s) { return s["tunnel"]["rx"] > rx && s["tunnel"]["tx"] > tx; });
  EXPECT_GT(current["tunnel"]["rx"].get<std::uint64_t>(), rx) << current["tunnel"].dump();
  EXPECT_GT(current["tunnel"]["tx"].get<std::uint64_t>(), tx) << current["tunnel"].dump();
  expectBlocked("connected");

  // The server peer stops. A client learns that only from a stale handshake, minutes later;
  // here its tunnel then fails as it would (the interface goes). The block stays while the
  // state shows "reconnecting" and the host keeps trying.
  const auto peerSettings = deviceSettings(UapiClient(uapiPath()).get().value_or(""));
  ASSERT_NE(peerSettings.find("public_key="), std::string::npos) << "the service admitted no device";
  serverPeer_.reset();
  const auto beforeDrop = keln_->count();
  ASSERT_TRUE(client_->ip({"link", "del", "dev", clientInterface_}));
  current = waitState([](const json& s) { return s["status"] == "reconnecting"; }, 20s);
  ASSERT_EQ(current["status"], "reconnecting") << current.dump();
  EXPECT_TRUE(keln_->waitFor([](const json& e) { return isEffect(e, "tunnel") && e["status"] == "disconnected"; },
                             beforeDrop, 5s));
  EXPECT_TRUE(killSwitchPresent());
  expectBlocked("reconnecting");
  EXPECT_FALSE(throughTunnel(2s)) << "the server is away";

  // The peer returns as it was; the tunnel the host restarted shakes hands again.
  const auto beforeReturn = secondAgo();
  ASSERT_NO_FATAL_FAILURE(startServerPeer(peerSettings));
  current = waitState([&](const json& s) { return s["status"] == "connected" && freshSince(s, beforeReturn); }, 40s);
  ASSERT_EQ(current["status"], "connected") << current.dump();
  EXPECT_NE(current["tunnel"]["started"], firstStart) << "the host started the tunnel again";
  EXPECT_EQ(throughTunnel().value_or("failed"), "through the tunnel");
  expectBlocked("recovered");

  // Disconnect: interface, routes, rules and the block go; the outside is reachable again.
  ASSERT_EQ(act("disconnect"), 200);
  current = waitState([](const json& s) { return s["status"] == "disconnected" && s["tunnel"]["running"] == false; });
  EXPECT_EQ(current["status"], "disconnected") << current.dump();
  ASSERT_TRUE(testing::eventually([&] { return !interfaceExists() && !killSwitchPresent(); }, 10s));
  expectNothingLeft("after disconnect");
  EXPECT_EQ(testing::httpGet(*client_, serverVeth, outsideHttpPort).value_or("failed"), "outside the tunnel");

  // Connected once more, then "Disconnect and Quit": Keln ends and nothing is left.
  const auto beforeAgain = secondAgo();
  ASSERT_EQ(act("connect"), 200);
  current = waitState([&](const json& s) { return s["status"] == "connected" && freshSince(s, beforeAgain); });
  ASSERT_EQ(current["status"], "connected") << current.dump();
  ASSERT_TRUE(keln_->event("quit"));
  EXPECT_EQ(keln_->waitExit(30s), 0);
  EXPECT_TRUE(keln_->waitFor("terminate", 0, 5s));
  expectNothingLeft("after quit");
  EXPECT_EQ(daemon_->stop(), 0);
  daemon_.reset();
  expectNothingLeft("after the helper quit");
}

}  // namespace
}  // namespace keln::tunnel
