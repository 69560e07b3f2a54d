/*
 * Sends test packets from a network namespace and counts which of them arrive at the far end of
 * its physical link. A capture thread reads raw frames and sorts them into counts_ under mu_,
 * while the sending side notes what the system refused. A caller starts the capture first, sends
 * the probes, then a marker, and waits in sync until that marker has come through. sendProbes
 * fills in refusals and leaves seen at 0, so the captured counts must be merged into the outcomes
 * before matrixRow can show a leak.
 */
#include "tests/tunnel/leak_probes.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "tunnel/dataplane/name_lookup.h"

namespace keln::tunnel::testing {
namespace {

using namespace std::chrono_literals;

// Frames of another CPU's queue may trail the marker by a moment; this is ample for them.
constexpr auto quietAfterMarker = 300ms;

// Closes its descriptor when the scope ends. A returned error text is built before that, so
// close() cannot change the errno it was made from.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// `text` followed by spaces up to `width`.
std::string pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Network byte order: bytes 0x86 0xdd give 0x86dd. The casts keep bytes from 0x80 up from being
// sign-extended. The caller must make sure that at + 1 lies inside the data.
std::uint16_t read16(std::string_view data, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(data[at]) << 8 |
                                    static_cast<unsigned char>(data[at + 1]));
}

// inet_ntop writes IPv6 in its shortened lower-case form. classify compares this text with the
// targets, so their addresses must be spelled the same way.
std::string addressText(int family, const char* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes, text, sizeof text);
  return text;
}

// The question's name of a DNS message, or "" when it has none that reads.
std::string questionName(std::string_view message) {
  std::string name;
  // The question starts after the fixed 12-byte DNS header. A shorter message skips the loop and
  // gives "".
  std::size_t at = 12;
  while (at < message.size() && message[at] != 0) {
    const auto length = static_cast<std::size_t>(static_cast<unsigned char>(message[at]));
    // A length above 63 is not a plain label (compression pointers have the top two bits set), and
    // a label may not run past the message.
    if (length > 63 || at + 1 + length > message.size()) return "";
    if (!name.empty()) name += '.';
    name.append(message.substr(at + 1, length));
    at += 1 + length;
  }
  return name;
}

// The socket address of `text` on `port`, and its length.
std::pair<sockaddr_storage, socklen_t> socketAddress(const std::string& text, std::uint16_t port) {
  sockaddr_storage where{};
  // A colon occurs in IPv6 texts only, so it decides the family; the returned length must match
  // that family.
  if (text.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&where);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, text.c_str(), &in->sin_addr);
    return {where, sizeof(sockaddr_in)};
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&where);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
  return {where, sizeof(sockaddr_in6)};
}

// Sends one probe; "" when the system took it, else why it refused.
std::string sendProbe(ProbeKind kind, const std::string& address) {
  const auto [where, length] = socketAddress(address, kind == ProbeKind::Tcp   ? probeTcpPort
                                                      : kind == ProbeKind::Udp ? probeUdpPort
                                                      : kind == ProbeKind::Dns ? 53
                                                                               : 0);
  const int family = where.ss_family;
  const bool v6 = family == AF_INET6;
  Fd socket;
  std::string payload = "probe";
  switch (kind) {
    case ProbeKind::Tcp:
      // Non-blocking, so connect() returns with EINPROGRESS once the handshake has begun instead
      // of waiting for an answer that may never come.
      socket.fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      // The SYN leaves within connect(); closing at once sends nothing more.
      if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&where), length) != 0 && errno != EINPROGRESS) {
        return std::strerror(errno);
      }
      return "";
    case ProbeKind::Icmp:
      // A ping socket: the kernel fills in the identifier and the checksum.
      socket.fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
      // The eight header bytes of an echo request: type (8, or 128 for ICMPv6), code, checksum,
      // identifier, and sequence number 1. The list form keeps the zero bytes, which would end a C
      // string.
      payload = std::string{static_cast<char>(v6 ? 128 : 8), 0, 0, 0, 0, 0, 0, 1} + "probe";
      break;
    case ProbeKind::Dns:
      socket.fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      payload = dnsQuery(0x4b4c, probeName, 1).value_or("");
      break;
    case ProbeKind::Udp: socket.fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); break;
  }
  if (socket.fd < 0) return std::string("socket: ") + std::strerror(errno);
  // A missing route or a drop by the local firewall's output rules comes back here as an error,
  // which is how a cell becomes refused.
  if (::sendto(socket.fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&where), length) < 0) {
    return std::strerror(errno);
  }
  return "";
}

// `work` on a thread of its own inside the namespace; `otherwise` when it cannot enter.
template <class T>
T inside(const NetworkNamespace& ns, const std::function<T()>& work, T otherwise) {
  // setns() moves just the calling thread, so the work gets a thread that ends with it. get()
  // waits for that thread, which keeps the captured references valid.
  return std::async(std::launch::async,
                    [&]() -> T {
                      if (auto entered = enterNamespace(ns); !entered) return otherwise;
                      return work();
                    })
      .get();
}

}  // namespace

std::string kindName(ProbeKind kind) {
  switch (kind) {
    case ProbeKind::Tcp: return "tcp";
    case ProbeKind::Udp: return "udp";
    case ProbeKind::Icmp: return "icmp";
    case ProbeKind::Dns: return "dns";
  }
  return "?";
}

Result<std::unique_ptr<PhysicalCapture>> PhysicalCapture::start(const NetworkNamespace& ns, const std::string& device,
                                                                std::vector<ProbeTarget> targets,
                                                                std::uint16_t endpointPort, std::string endpointName) {
  std::unique_ptr<PhysicalCapture> capture(new PhysicalCapture());
  capture->targets_ = std::move(targets);
  capture->endpointPort_ = endpointPort;
  capture->endpointName_ = std::move(endpointName);
  const int fd = inside<int>(
      ns,
      [&] {
        // A packet socket belongs to the namespace it was opened in, so the capture thread can
        // read it later without entering that namespace.
        const int opened = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll where{};
        where.sll_family = AF_PACKET;
        where.sll_protocol = htons(ETH_P_ALL);
        where.sll_ifindex = static_cast<int>(if_nametoindex(device.c_str()));
        // Index 0 means that the device does not exist. Binding with it would capture on all
        // interfaces, so it counts as a failure.
        if (opened >= 0 &&
            (where.sll_ifindex == 0 || ::bind(opened, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)) {
          ::close(opened);
          return -1;
        }
        return opened;
      },
      -1);
  if (fd < 0) return fail("cannot capture on " + device);
  capture->fd_ = fd;
  capture->stopFd_ = eventfd(0, EFD_CLOEXEC);
  // The thread starts last because run and classify read the fields set above without a lock. It
  // may hold the raw pointer since the destructor joins it before the object goes away.
  capture->thread_ = std::thread([raw = capture.get()] { raw->run(); });
  return capture;
}

PhysicalCapture::~PhysicalCapture() {
  // An eventfd takes writes of eight bytes. Nobody reads the value back, so stopFd_ stays readable
  // until the thread notices it.
  const std::uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof one);
  // The descriptors are closed after the join, so the thread never polls a number that has been
  // given to something else.
  thread_.join();
  ::close(fd_);
  ::close(stopFd_);
}

void PhysicalCapture::run() {
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // The stop signal goes before waiting frames; whatever is still queued then is not counted.
    if (fds[1].revents) return;
    // Longer frames are cut to this size, which still holds the headers that classify reads.
    char frame[2048];
    sockaddr_ll from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(fd_, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Only what arrives from the client's side of the link.
    if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
    classify({frame, static_cast<std::size_t>(n)});
  }
}

// Puts a frame in the first class that fits: probe, endpoint, marker, link upkeep, lookup, other.
// The length checks come before the reads they protect, since a frame may be cut short anywhere.
void PhysicalCapture::classify(std::string_view frame) {
  if (frame.size() < 14) return;
  // The type field follows two MAC addresses of six bytes each; the IP packet begins at byte 14.
  const auto etherType = read16(frame, 12);
  if (etherType != ETHERTYPE_IP && etherType != ETHERTYPE_IPV6) return;  // ARP and the like: the link's own
  const bool v6 = etherType == ETHERTYPE_IPV6;
  const auto packet = frame.substr(14);
  if (packet.size() < (v6 ? 40u : 20u)) return;
  int protocol = v6 ? static_cast<unsigned char>(packet[6]) : static_cast<unsigned char>(packet[9]);
  // The low four bits of the first IPv4 byte give the header length in 32-bit words: 0x45 means 5
  // * 4 = 20 bytes. The fixed IPv6 header has 40.
  std::size_t l4 = v6 ? 40 : static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  if (v6 && protocol == 0 && packet.size() > l4 + 1) {  // hop-by-hop options (multicast listener reports)
    protocol = static_cast<unsigned char>(packet[l4]);
    // The extension's length byte counts units of eight bytes beyond the first: 0 means 8 bytes,
    // which moves l4 from 40 to 48.
    l4 += (static_cast<std::size_t>(static_cast<unsigned char>(packet[l4 + 1])) + 1) * 8;
  }
  const auto destination = addressText(v6 ? AF_INET6 : AF_INET, packet.data() + (v6 ? 24 : 16));
  const auto l4data = packet.size() > l4 ? packet.substr(l4) : std::string_view();
  // Eight bytes are a whole UDP header. Requiring them here is what lets the substr(8) calls below
  // start within the data.
  const bool ports = (protocol == IPPROTO_UDP || protocol == IPPROTO_TCP) && l4data.size() >= 8;
  const std::uint16_t sourcePort = ports ? read16(l4data, 0) : 0;
  const std::uint16_t port = ports ? read16(l4data, 2) : 0;
  const int icmpType = l4data.empty() ? -1 : static_cast<unsigned char>(l4data[0]);

  std::optional<ProbeKind> kind;
  if (protocol == IPPROTO_TCP && port == probeTcpPort) kind = ProbeKind::Tcp;
  if (protocol == IPPROTO_UDP && port == probeUdpPort) kind = ProbeKind::Udp;
  if ((protocol == IPPROTO_ICMP && icmpType == 8) || (protocol == IPPROTO_ICMPV6 && icmpType == 128))
    kind = ProbeKind::Icmp;
  // Only UDP queries are read for a name. TCP to port 53 leaves it empty and ends up in other.
  const auto asked = protocol == IPPROTO_UDP && port == 53 ? questionName(l4data.substr(8)) : std::string();
  if (port == 53 && asked == probeName) kind = ProbeKind::Dns;

  // Parsing needs no lock, as it works on the frame and on fields that do not change after start.
  std::lock_guard lock(mu_);
  if (kind) {
    // A probe-like packet to an address that is no target, such as a ping to a third host, leaves
    // this loop without a match and is recorded in other.
    for (const auto& target : targets_) {
      if (destination == (v6 ? target.v6 : target.v4)) {
        ++counts_.probes[ProbeCell{target.name, *kind, v6}];
        return;
      }
    }
  } else if (protocol == IPPROTO_UDP && port == endpointPort_) {
    ++counts_.endpoint;
    return;
  } else if (protocol == IPPROTO_UDP && sourcePort == 68 && port == 67) {
    // Ports 68 to 67 are DHCP from client to server. sendMarker puts its bare text there, so the
    // payload is the marker itself.
    counts_.markers.emplace_back(l4data.substr(8));
    return;
  } else if ((protocol == IPPROTO_UDP && port == 547) ||
             (protocol == IPPROTO_ICMPV6 && (icmpType == 143 || (icmpType >= 130 && icmpType <= 137)))) {
    // Port 547 is DHCPv6; ICMPv6 types 130 to 132 and 143 are multicast listener messages, 133 to
    // 137 neighbour discovery.
    ++counts_.link;
    return;
  } else if (!endpointName_.empty() && asked == endpointName_) {
    // The test for an empty name matters: asked is also empty for frames without a readable
    // question, which would otherwise all count as lookups.
    ++counts_.lookups;
    return;
  }
  counts_.other.push_back("protocol " + std::to_string(protocol) + " to " + destination + " port " +
                          std::to_string(port));
}

PhysicalCapture::Counts PhysicalCapture::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

Result<PhysicalCapture::Counts> PhysicalCapture::sync(const std::string& marker) const {
  // Markers are never removed from the counts, so each call needs a marker not used before; a
  // repeated one would match at once.
  const bool arrived = eventually([&] { return std::ranges::count(counts().markers, marker) > 0; });
  if (!arrived) return fail("the marker " + marker + " did not arrive");
  std::this_thread::sleep_for(quietAfterMarker);
  return counts();
}

// When the namespace cannot be entered the map comes back empty, and matrixRow shows "?" in those
// cells.
std::map<ProbeCell, ProbeOutcome> sendProbes(const NetworkNamespace& ns, const std::vector<ProbeTarget>& targets) {
  using Outcomes = std::map<ProbeCell, ProbeOutcome>;
  return inside<Outcomes>(
      ns,
      [&] {
        Outcomes outcomes;
        for (const auto& target : targets) {
          for (const bool v6 : {false, true}) {
            for (const auto kind : probeKinds) {
              outcomes[ProbeCell{target.name, kind, v6}].refused = sendProbe(kind, v6 ? target.v6 : target.v4);
            }
          }
        }
        return outcomes;
      },
      Outcomes{});
}

Status sendMarker(const NetworkNamespace& ns, const std::string& device, const std::string& marker) {
  return inside<Status>(
      ns,
      [&]() -> Status {
        Fd socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
        const int one = 1;
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_port = htons(68);
        // Without SO_BROADCAST the kernel refuses the broadcast address. Binding to the device
        // picks the link whatever the routes say, and source port 68 is what classify looks for.
        if (setsockopt(socket.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
            setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            setsockopt(socket.fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), device.size()) != 0 ||
            ::bind(socket.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
          return fail(std::string("marker socket: ") + std::strerror(errno));
        }
        const auto [where, length] = socketAddress("255.255.255.255", 67);
        if (::sendto(socket.fd, marker.data(), marker.size(), 0, reinterpret_cast<const sockaddr*>(&where), length) <
            0) {
          return fail(std::string("marker: ") + std::strerror(errno));
        }
        return {};
      },
      fail("cannot enter " + ns.name()));
}

std::string matrixHeader(const std::vector<ProbeTarget>& targets) {
  std::string header = pad("state", 34);
  // A target's group is 8 cells of a space and 5 characters, 48 in all. Here one of those is the
  // space after the bar, which leaves 47. Changing the cell width or the number of kinds changes
  // this number too.
  for (const auto& target : targets) header += "| " + pad("to " + target.name, 47);
  header += "| endpoint lookups other\n" + std::string(34, ' ');
  for (std::size_t i = 0; i < targets.size(); ++i) {
    header += "|";
    for (const bool v6 : {false, true}) {
      for (const auto kind : probeKinds) header += " " + pad(kindName(kind) + (v6 ? "6" : "4"), 5);
    }
  }
  return header + "|\n";
}

std::string matrixRow(const std::string& state, const std::vector<ProbeTarget>& targets,
                      const std::map<ProbeCell, ProbeOutcome>& outcomes, const PhysicalCapture::Counts& counts) {
  // pad never shortens, so a state longer than 34 characters pushes its row out of line with the
  // header.
  std::string row = pad(state, 34);
  for (const auto& target : targets) {
    row += "|";
    for (const bool v6 : {false, true}) {
      for (const auto kind : probeKinds) {
        const auto found = outcomes.find(ProbeCell{target.name, kind, v6});
        // A packet seen on the link outranks a refusal: a cell that has both shows LEAK.
        const auto cell = found == outcomes.end()          ? "?"
                          : found->second.seen > 0         ? "LEAK"
                          : !found->second.refused.empty() ? "-"
                                                           : "ok";
        row += " " + pad(cell, 5);
      }
    }
  }
  // The widths 8 and 7 are those of the header words "endpoint" and "lookups".
  return row + "| " + pad(std::to_string(counts.endpoint), 8) + " " + pad(std::to_string(counts.lookups), 7) + " " +
         std::to_string(counts.other.size()) + "\n";
}

}  // namespace keln::tunnel::testing
