/*
 * Builds a two-sided network for end-to-end tests and drives the program in it through its page.
 * SetUp links a client and a server namespace, starts a WireGuard peer and two HTTP responders on
 * the server side, then the daemon, and finally moves the test thread into the client namespace so
 * that the service and the program started later live there. Tests then call launch before
 * signInAndPrepare or any action, because launch fills page_, which the actions and state polls
 * use. The remaining helpers read the client namespace's interface, rules, routes and nft tables,
 * or send traffic beside and through the tunnel.
 */
#include "tests/tunnel/keln_tunnel_lab.h"

#include <stdlib.h>
#include <unistd.h>

#include <fcntl.h>
#include <sched.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "tests/support/raw_http.h"
#include "tunnel/config/wireguard_key.h"
#include "tunnel/dataplane/process.h"
#include "tunnel/dataplane/uapi_client.h"

namespace keln::tunnel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string program = KELN_DEV_BUNDLE "/Contents/MacOS/Keln";
const std::string& serverVeth = testing::serverVethAddress;
const std::string serverTunnel = "198.19.0.1";
constexpr std::uint16_t peerPort = 51820;
constexpr std::uint16_t tunnelHttpPort = 8080;
constexpr std::uint16_t outsideHttpPort = 8081;

}  // namespace

// Turns a "get" answer into a "set" request. Runtime lines such as rx_bytes or the last handshake
// time are dropped, since they can't be set. The order of the lines is kept, because a peer's
// settings belong to the public_key line before them. The blank line at the end closes the
// request, so an empty answer gives just "set=1" and that blank line.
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

// A missing, unparsable or zero handshake time counts as not fresh.
bool freshSince(const json& state, Time since) {
  const auto handshake = parseRfc3339(state["tunnel"].value("handshake", ""));
  return handshake && !handshake->isZero() && *handshake >= since;
}

Time secondAgo() { return Time::fromSystem(std::chrono::system_clock::now() - 1s); }

void KelnTunnelLab::SetUp() {
  if (auto blocker = testing::namespaceTestBlocker()) GTEST_SKIP() << *blocker;
  // Writing to a connection whose other end has gone then returns an error instead of ending the
  // test process.
  std::signal(SIGPIPE, SIG_IGN);
  // The process id keeps interface and namespace names apart when several test processes run at
  // once.
  const auto id = std::to_string(getpid());
  clientInterface_ = "kjc" + id;
  serverInterface_ = "kjs" + id;
  clientVeth_ = "kjv" + id;
  auto linked = testing::linkNamespaces("keln-journey-", id, clientVeth_, "kjw" + id);
  ASSERT_TRUE(linked) << linked.error().text;
  client_ = std::move(linked->client);
  server_ = std::move(linked->server);

  auto secret = runProgram({"wg", "genkey"});
  ASSERT_TRUE(secret && secret->exitCode == 0);
  // wg ends its output with a newline, which must not become part of the key.
  const auto privateKey = secret->output.substr(0, secret->output.find('\n'));
  auto pub = runProgram({"wg", "pubkey"}, privateKey + "\n");
  ASSERT_TRUE(pub && pub->exitCode == 0);
  serverPublicKey_ = pub->output.substr(0, pub->output.find('\n'));
  // The configuration socket takes keys in hex, while wg prints base64. serverPublicKey_ stays in
  // base64 for the service's command line.
  ASSERT_NO_FATAL_FAILURE(startServerPeer("set=1\nprivate_key=" + WireGuardKey::fromBase64(privateKey)->hex() +
                                          "\nlisten_port=" + std::to_string(peerPort) + "\n\n"));
  auto inside = testing::HttpResponder::start(*server_, serverTunnel, tunnelHttpPort, "through the tunnel");
  ASSERT_TRUE(inside) << inside.error().text;
  tunnelHttp_ = std::move(*inside);
  auto outside = testing::HttpResponder::start(*server_, serverVeth, outsideHttpPort, "outside the tunnel");
  ASSERT_TRUE(outside) << outside.error().text;
  outsideHttp_ = std::move(*outside);
  ASSERT_NO_FATAL_FAILURE(startDaemon());

  // From here this thread, and what it starts, live in the client namespace.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  // This handle is the way back: TearDown uses it to return the thread to the namespace it came
  // from.
  ASSERT_GE(home_, 0);
  ASSERT_TRUE(testing::enterNamespace(*client_));
  // The service reaches the peer's configuration socket from the client namespace because a Unix
  // socket with a file path isn't bound to a network namespace.
  auto service = keln::testing::DevService::start({"--wg-uapi", uapiPath(), "--wg-public-key", serverPublicKey_,
                                                   "--wg-endpoint", serverVeth + ":" + std::to_string(peerPort),
                                                   "--wg-address-pool", "198.19.0.0/24"});
  ASSERT_TRUE(service) << service.error().text;
  service_ = std::move(*service);
  std::string pattern = (std::filesystem::temp_directory_path() / "keln-tunnel-journey-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable string.
  state_ = ::mkdtemp(pattern.data());
}

// Also runs after a skipped or half-finished SetUp, so each step copes with a member that was
// never set. The program goes before the service and daemon it uses, and the thread returns home
// before the namespaces are released.
void KelnTunnelLab::TearDown() {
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

std::string KelnTunnelLab::uapiPath() const { return "/var/run/wireguard/" + serverInterface_ + ".sock"; }

// An earlier peer must be gone first, as the new process takes the same interface name. The
// interface is created afresh each time, so its settings, address and link state all have to be
// applied again.
void KelnTunnelLab::startServerPeer(const std::string& settings) {
  auto process = testing::NamespacedProcess::start(*server_, {"wireguard-go", "-f", serverInterface_});
  ASSERT_TRUE(process) << process.error().text;
  serverPeer_ = std::move(*process);
  const UapiClient uapi(uapiPath());
  // The process creates its socket some time after it starts, and settings sent earlier would find
  // nobody listening.
  ASSERT_TRUE(testing::eventually([&] { return uapi.reachable(); })) << "the server peer did not start";
  ASSERT_TRUE(uapi.set(settings));
  ASSERT_TRUE(server_->ip({"address", "add", serverTunnel + "/24", "dev", serverInterface_}));
  ASSERT_TRUE(server_->ip({"link", "set", serverInterface_, "up"}));
}

void KelnTunnelLab::startDaemon() {
  // Each start uses the same dir_, which is how a later daemon finds what an earlier one saved.
  auto daemon = testing::DaemonProcess::start(testing::daemonArguments(dir_.path(), clientInterface_), client_->path());
  ASSERT_TRUE(daemon) << daemon.error().text;
  daemon_.emplace(std::move(*daemon));
}

void KelnTunnelLab::launch(const std::optional<std::filesystem::path>& socket) {
  auto run = keln::testing::KelnRun::start(program, state_, {"--tunnel", socket.value_or(daemonSocket()).string()});
  ASSERT_TRUE(run) << run.error().text;
  keln_ = std::move(*run);
  // The page's address is known only from the "load" effect, so nothing can be sent to the page
  // before it arrives.
  const auto loaded = keln_->waitFor("load");
  ASSERT_TRUE(loaded) << json(keln_->effects()).dump();
  page_ = keln::testing::UiPage::fromUrl((*loaded)["url"]);
  ASSERT_FALSE(page_.address.empty()) << *loaded;
}

void KelnTunnelLab::signInAndPrepare(bool autoReconnect) {
  ASSERT_EQ(act("login", {{"email", "demo@keln.test"}, {"password", "keln-demo-pass"}}), 200);
  ASSERT_EQ(act("settings", {{"location", "nl-ams"}, {"killSwitch", true}, {"autoReconnect", autoReconnect}}), 200);
}

// Status 0 stands for no HTTP answer at all: no connection, a failed send or a failed read, the
// last with the error as body. A body that isn't JSON becomes a discarded value instead of
// throwing.
json KelnTunnelLab::actResponse(const std::string& name, const json& params, std::chrono::milliseconds timeout) {
  auto connection = keln::testing::RawConnection::connect(page_.address);
  if (!connection || !connection->send(page_.actionRequest(name, params))) return {{"status", 0}};
  const auto response = connection->readResponse(false, timeout);
  if (!response) return {{"status", 0}, {"body", response.error().text}};
  return {{"status", response->status}, {"body", json::parse(response->body, nullptr, false)}};
}

// Records a failure for a status other than 200 but goes on; callers that can't continue assert on
// the returned status.
int KelnTunnelLab::act(const std::string& name, const json& params) {
  const auto response = actResponse(name, params);
  EXPECT_EQ(response["status"], 200) << name << ": " << response.dump();
  return response["status"].get<int>();
}

json KelnTunnelLab::waitState(const std::function<bool(const json&)>& ready, std::chrono::milliseconds timeout) {
  return page_.waitState(ready, timeout);
}

void KelnTunnelLab::connectFresh() {
  // Taken before the action, so a handshake left from an earlier connection can't pass as the new
  // one.
  const auto before = secondAgo();
  ASSERT_EQ(act("connect"), 200);
  const auto current = waitState([&](const json& s) { return s["status"] == "connected" && freshSince(s, before); });
  // waitState returns the last state on a timeout too, so both conditions are checked again here.
  ASSERT_EQ(current["status"], "connected") << current.dump();
  ASSERT_TRUE(freshSince(current, before)) << current["tunnel"].dump();
}

bool KelnTunnelLab::interfaceExists() const {
  return client_->ip({"link", "show", "dev", clientInterface_}).has_value();
}

std::string KelnTunnelLab::rules() const { return client_->output({"ip", "rule", "show"}).value_or("?"); }

// Joins the IPv4 and IPv6 routes of the table; a command that fails adds nothing.
std::string KelnTunnelLab::tableRoutes() const {
  return client_->output({"ip", "route", "show", "table", std::to_string(labTable)}).value_or("") +
         client_->output({"ip", "-6", "route", "show", "table", std::to_string(labTable)}).value_or("");
}

bool KelnTunnelLab::killSwitchPresent() const {
  return client_->output({"nft", "list", "tables"}).value_or("").find("keln_tunneld") != std::string::npos;
}

void KelnTunnelLab::expectNothingLeft(const std::string& when) {
  EXPECT_FALSE(interfaceExists()) << when;
  EXPECT_EQ(rules().find(std::to_string(labTable)), std::string::npos) << when << "\n" << rules();
  EXPECT_EQ(tableRoutes(), "") << when;
  EXPECT_FALSE(killSwitchPresent()) << when;
}

void KelnTunnelLab::expectBlocked(const std::string& when) {
  // Binding to the veth keeps the packet from being routed into the tunnel.
  auto sent = testing::udpSend(*client_, serverVeth, outsideHttpPort, {.bindDevice = clientVeth_});
  ASSERT_FALSE(sent) << when << ": a packet left outside the tunnel";
  // This is the text for EPERM, which a firewall drop on output gives the sender. A missing route
  // would give a different error, so the check tells a block from a mere lack of connection.
  EXPECT_EQ(sent.error().text, "sendto: Operation not permitted") << when;
}

Result<std::string> KelnTunnelLab::throughTunnel(std::chrono::milliseconds timeout) {
  return testing::httpGet(*client_, serverTunnel, tunnelHttpPort, {.timeout = timeout, .bindDevice = ""});
}

Result<std::string> KelnTunnelLab::outsideTunnel() { return testing::httpGet(*client_, serverVeth, outsideHttpPort); }

}  // namespace keln::tunnel
