/*
 * Builds a client and a server namespace joined by a physical link and a tunnel, then judges leaks
 * by comparing what a capture on the server's end of the link counted before and after a round of
 * probes. Each side has its own DNS responder, and each knows names the other does not, so the
 * answer to a lookup shows which path it took. Setup writes the client's resolver file before
 * restarting the daemon with it, and starts the capture last among the observers. The endpoint's
 * address and the hold on its DNS answers are shared with a responder's handler and guarded by
 * holdMu_.
 */
#include "tests/tunnel/leak_lab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

namespace keln::tunnel {

using namespace std::chrono_literals;
using testing::ProbeKind;

namespace {

const std::string& serverVeth = testing::serverVethAddress;

// A DNS server's answer for the names it knows (each to `address`), for others none.
std::optional<std::string> answerFor(std::string_view query, const std::vector<std::string>& names,
                                     const std::string& address) {
  // Names are tried in order and the first reply whose header byte 3 is zero wins. The low four
  // bits of that byte are the DNS response code, so a reply with code 3, no such name, is passed
  // over. If none fits, the reply built for the first name is returned as it is, so `names` must
  // not be empty.
  for (const auto& name : names) {
    auto answer = testing::dnsAnswer(query, name, address);
    if (answer && answer->size() > 3 && (*answer)[3] == 0) return answer;
  }
  return testing::dnsAnswer(query, names.front(), address);
}

}  // namespace

Result<std::string> lookUpName(const testing::NetworkNamespace& ns, const std::string& name) {
  auto found = ns.output({"getent", "ahostsv4", name});
  if (!found) return errorOf(found);
  // getent prints one line per socket type, each starting with the address, so the text before the
  // first space is the first address found.
  return found->substr(0, found->find(' '));
}

std::filesystem::path TunnelLeakLab::resolvConf() const { return "/etc/netns/" + client_->name() + "/resolv.conf"; }

void TunnelLeakLab::SetUp() {
  ASSERT_NO_FATAL_FAILURE(TunnelLab::SetUp());
  // A skip in the base's SetUp is no fatal failure and returns only from that function; without
  // this check the code below would go on to use the namespaces.
  if (IsSkipped()) return;
  for (const auto& [ns, veth, address] : {std::tuple{client_.get(), clientVeth_, labClientVeth6},
                                          std::tuple{server_.get(), serverVeth_, labServerVeth6}}) {
    // With nodad the address is usable at once; otherwise it stays tentative during duplicate
    // address detection and an early bind to it could fail.
    ASSERT_TRUE(ns->ip({"-6", "address", "add", address + "/64", "dev", veth, "nodad"}));
  }
  // Default routes over the physical link give stray packets a way out, so a probe that stays off
  // the link was not stopped merely by lacking a route.
  ASSERT_TRUE(client_->ip({"route", "add", "default", "via", serverVeth}));
  ASSERT_TRUE(client_->ip({"-6", "route", "add", "default", "via", labServerVeth6}));
  // Ping sockets for root, so ICMP probes need no raw socket.
  ASSERT_TRUE(testing::setSysctl(*client_, "net/ipv4/ping_group_range", "0 0"));

  // The system's resolver answers the endpoint's name (held when the test says so) and its own.
  auto systemDns = testing::UdpResponder::start(*server_, serverVeth, 53, "", [this](std::string_view query) {
    std::shared_future<void> held;
    std::string endpoint;
    {
      // Copy under the lock and wait outside it, or releaseEndpointAnswers could not take the lock
      // to end the wait. An answer held across moveEndpoint still carries the address read here.
      std::lock_guard lock(holdMu_);
      held = held_;
      endpoint = endpointAddress_;
    }
    // DNS names travel as length-prefixed labels, so this matches the four-letter label "peer".
    if (query.find("\x04peer") == std::string_view::npos) return answerFor(query, {labSystemName}, serverVeth);
    // The wait is bounded: a hold that is never released delays the answer but does not suppress
    // it.
    if (held.valid()) held.wait_for(keln::testing::patience);
    return answerFor(query, {labEndpointName}, endpoint);
  });
  ASSERT_TRUE(systemDns) << systemDns.error().text;
  systemDns_ = std::move(*systemDns);
  auto tunnelDns = testing::UdpResponder::start(*server_, labServerTunnel, 53, "", [](std::string_view query) {
    return answerFor(query, {labTunnelName}, labServerTunnel);
  });
  ASSERT_TRUE(tunnelDns) << tunnelDns.error().text;
  tunnelDns_ = std::move(*tunnelDns);

  std::filesystem::create_directories(resolvConf().parent_path());
  // One attempt of two seconds makes a lookup that gets no reply fail quickly.
  std::ofstream(resolvConf()) << "nameserver " << serverVeth << "\noptions timeout:2 attempts:1\n";
  dnsMode_ = "file";
  ASSERT_NO_FATAL_FAILURE(restartDaemon());

  // expectLookupsThroughTheTunnel finds its cells by the literal "the physical side"; renaming it
  // here alone makes at() throw there.
  targets_ = {{"the physical side", serverVeth, labServerVeth6},
              {"the tunnel's side", labServerTunnel, labServerTunnel6}};
  auto capture = testing::PhysicalCapture::start(*server_, serverVeth_, targets_, labPeerPort, labEndpointName);
  ASSERT_TRUE(capture) << capture.error().text;
  capture_ = std::move(*capture);

  // Something to connect to on the tunnel's side, over either family.
  std::promise<int> listening;
  // Entering a namespace affects only the calling thread, while a socket stays in the namespace it
  // was created in. A short-lived thread thus leaves the test's own thread where it was and hands
  // back a usable descriptor.
  std::thread([&] {
    if (!testing::enterNamespace(*server_)) return listening.set_value(-1);
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 where{};
    where.sin6_family = AF_INET6;
    where.sin6_port = htons(labTunnelTcpPort);
    const int no = 0;
    // With V6ONLY off, this one socket also takes IPv4 connections, as mapped addresses.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    // The kernel completes handshakes for a listening socket by itself, so connect succeeds
    // without an accept; a connection not accepted keeps its place in the backlog of 64.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(fd, 64) == 0;
    listening.set_value(ok ? fd : -1);
  }).join();
  tcpListener_ = listening.get_future().get();
  ASSERT_GE(tcpListener_, 0);
}

void TunnelLeakLab::TearDown() {
  // Released first, so that a handler still waiting on the hold does not delay the responder's
  // shutdown below.
  releaseEndpointAnswers();
  daemon_.reset();
  capture_.reset();
  systemDns_.reset();
  tunnelDns_.reset();
  if (tcpListener_ >= 0) ::close(tcpListener_);
  // The path is made from the client namespace's name, so this must precede the base's TearDown,
  // and is skipped if setup never got as far as a namespace.
  if (client_) {
    std::error_code ec;
    std::filesystem::remove_all(resolvConf().parent_path(), ec);
  }
  TunnelLab::TearDown();
}

void TunnelLeakLab::moveEndpoint(const std::string& address) {
  std::lock_guard lock(holdMu_);
  endpointAddress_ = address;
}

void TunnelLeakLab::restartDaemon() {
  if (daemon_) {
    ASSERT_TRUE(daemon_->stop());
  }
  daemon_.reset();
  ASSERT_NO_FATAL_FAILURE(startDaemon(resolvConf()));
}

std::string TunnelLeakLab::config(const LabConfig& options) const {
  std::string text = "[Interface]\nPrivateKey = " + clientKeys_.privateKey + "\nAddress = 198.19.0.2/32\n";
  if (options.ipv6) text += "Address = " + labClientTunnel6 + "/128\n";
  // The peer claims ::/0 even when options.ipv6 is off and the interface has no IPv6 address.
  text += "DNS = " + labServerTunnel + "\nMTU = 1380\n\n[Peer]\nPublicKey = " + serverKeys_.publicKey +
          "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = " + options.endpoint + ":" + std::to_string(labPeerPort) + "\n";
  if (options.keepalive) text += "PersistentKeepalive = 1\n";
  return text;
}

// A failed save is recorded as a test failure and yields an empty identifier; the caller keeps
// running.
std::string TunnelLeakLab::save(TunnelClient& client, bool killSwitch) {
  auto saved = client.save(labManager(killSwitch));
  EXPECT_TRUE(saved) << saved.error().text;
  return saved ? saved->identifier : "";
}

TunnelLeakLab::Row TunnelLeakLab::probe(const std::string& state) {
  const auto before = capture_->counts();
  Row row;
  row.outcomes = testing::sendProbes(*client_, targets_);
  // The marker follows the probes over the client's physical interface, and its number is new each
  // time, so sync cannot take an earlier round's marker for this one.
  const auto marker = "marker " + std::to_string(++markers_);
  auto sent = testing::sendMarker(*client_, clientVeth_, marker);
  EXPECT_TRUE(sent) << state << ": " << (sent ? "" : sent.error().text);
  auto after = capture_->sync(marker);
  EXPECT_TRUE(after) << state << ": " << (after ? "" : after.error().text);
  // Without a synced capture the row keeps its outcomes but gets no link counts, and the matrix
  // gains no line.
  if (!after) return row;
  for (auto& [cell, outcome] : row.outcomes) {
    const auto now = after->probes.find(cell);
    const auto then = before.probes.find(cell);
    // The capture's counts run on across rounds, so only the difference belongs to this one: 2
    // before and 3 after gives 1. A cell missing from either map counts as 0.
    outcome.seen = (now == after->probes.end() ? 0 : now->second) - (then == before.probes.end() ? 0 : then->second);
  }
  row.counts.endpoint = after->endpoint - before.endpoint;
  row.counts.lookups = after->lookups - before.lookups;
  row.counts.link = after->link - before.link;
  // Entries are appended, so those past the earlier size are new: 2 before and 5 after leaves the
  // last 3.
  row.counts.other.assign(after->other.begin() + static_cast<std::ptrdiff_t>(before.other.size()), after->other.end());
  matrix_ += testing::matrixRow(state, targets_, row.outcomes, row.counts);
  return row;
}

void TunnelLeakLab::expectNoLeak(const Row& row, const std::string& state) {
  for (const auto& [cell, outcome] : row.outcomes) {
    EXPECT_EQ(outcome.seen, 0) << state << ": " << testing::kindName(cell.kind) << (cell.v6 ? "6" : "4") << " to "
                               << cell.target << " appeared on the physical link";
  }
  // front() is evaluated only when the expectation fails, which is when the list has an entry.
  EXPECT_TRUE(row.counts.other.empty()) << state << ": " << row.counts.other.front();
}

// False also covers a cell that was not probed, not just one whose probe was accepted.
bool TunnelLeakLab::refused(const Row& row, const std::string& target, ProbeKind kind, bool v6) const {
  const auto found = row.outcomes.find(testing::ProbeCell{target, kind, v6});
  return found != row.outcomes.end() && !found->second.refused.empty();
}

void TunnelLeakLab::expectLookupsThroughTheTunnel(const std::string& when) {
  const auto system = systemQueries();
  const auto tunnel = tunnelQueries();
  EXPECT_EQ(lookUpName(*client_, labTunnelName).value_or("failed"), labServerTunnel) << when;
  EXPECT_GT(tunnelQueries(), tunnel) << when;
  // This lookup has to fail, and the unchanged count below shows that the query did not even
  // arrive at the system's resolver.
  EXPECT_FALSE(lookUpName(*client_, labSystemName)) << when << ": a name only the system's resolver knows";
  EXPECT_EQ(systemQueries(), system) << when << ": a lookup went to the system's resolver";
  const auto row = probe(when);
  for (const bool v6 : {false, true}) {
    EXPECT_EQ(row.outcomes.at(testing::ProbeCell{"the physical side", ProbeKind::Dns, v6}).seen, 0) << when;
  }
}

bool TunnelLeakLab::tunnelReachable(bool v6, std::chrono::milliseconds limit) {
  std::promise<bool> reached;
  std::thread([&] {
    if (!testing::enterNamespace(*client_)) return reached.set_value(false);
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On Linux the send timeout also bounds a blocking connect. 1500 ms becomes 1 s and 500000 µs;
    // a limit of 0 would mean no timeout at all.
    const timeval sendLimit{static_cast<time_t>(limit.count() / 1000),
                            static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    sockaddr_storage where{};
    socklen_t length = 0;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&where);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(labTunnelTcpPort);
      inet_pton(AF_INET6, labServerTunnel6.c_str(), &in6->sin6_addr);
      length = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&where);
      in->sin_family = AF_INET;
      in->sin_port = htons(labTunnelTcpPort);
      inet_pton(AF_INET, labServerTunnel.c_str(), &in->sin_addr);
      length = sizeof *in;
    }
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&where), length) == 0;
    ::close(fd);
    reached.set_value(connected);
  }).join();
  return reached.get_future().get();
}

void TunnelLeakLab::printMatrix(const std::string& title) const {
  std::cout << "\n"
            << title << " (- refused where sent, ok taken and not on the physical link, LEAK on it)\n"
            << testing::matrixHeader(targets_) << matrix_ << std::endl;
}

void TunnelLeakLab::holdEndpointAnswers() {
  std::lock_guard lock(holdMu_);
  // A promise can be fulfilled only once, so each hold needs a fresh one.
  release_ = std::promise<void>();
  held_ = release_.get_future().share();
}

void TunnelLeakLab::releaseEndpointAnswers() {
  std::lock_guard lock(holdMu_);
  // Makes a release without a hold harmless, as in TearDown after a test has already released; a
  // second set_value would throw.
  if (!held_.valid()) return;
  release_.set_value();
  held_ = {};
}

}  // namespace keln::tunnel
