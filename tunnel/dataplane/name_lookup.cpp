/*
 * Resolves a host name to one address with hand-built DNS datagrams sent to port 53 of the given
 * servers. lookUp goes through the servers for one record type before trying the next; ask sends
 * what dnsQuery builds over a marked UDP socket and waits for a datagram that dnsAnswerAddresses
 * accepts. The parser's result steers the wait: a failure means the datagram is ignored and
 * waiting goes on, while an empty list is a real reply that ends it and lets lookUp move on. No
 * state outlives a call.
 */
#include "tunnel/dataplane/name_lookup.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tunnel/dataplane/daemon_log.h"

namespace keln::tunnel {
namespace {

constexpr std::uint16_t typeA = 1;
constexpr std::uint16_t typeAaaa = 28;

// The unsigned casts stop bytes from 0x80 up from sign-extending over the high half: 0x81 0x02
// reads as 0x8102. The caller must have checked that at + 1 lies inside the data.
std::uint16_t read16(std::string_view data, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(data[at]) << 8 |
                                    static_cast<unsigned char>(data[at + 1]));
}

void append16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xff);
}

// The offset after the name at `at` (labels, or a pointer that ends it); nothing when malformed.
std::optional<std::size_t> skipName(std::string_view data, std::size_t at) {
  // A label takes at least two bytes and a legal name at most 255, so 128 rounds cover a valid
  // name and bound the walk over a malformed one.
  for (int labels = 0; labels < 128 && at < data.size(); ++labels) {
    const auto length = static_cast<unsigned char>(data[at]);
    if (length == 0) return at + 1;
    // A pointer is two bytes and is stepped over, not followed, so pointers that form a loop do no
    // harm.
    if ((length & 0xc0) == 0xc0) return at + 2 <= data.size() ? std::optional(at + 2) : std::nullopt;
    if (length > 63) return std::nullopt;
    at += 1 + length;
  }
  return std::nullopt;
}

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// One query to one server and its answer's addresses, within `limit`.
Result<std::vector<IpAddress>> ask(const NameLookup& lookup, const IpAddress& server, const std::string& name,
                                   std::uint16_t type) {
  std::uint16_t id = 0;
  if (getrandom(&id, sizeof id, 0) != sizeof id) return systemError("getrandom");
  auto query = dnsQuery(id, name, type);
  if (!query) return errorOf(query);
  const bool v4 = server.family == IpFamily::V4;
  Socket socket{::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) return systemError("socket");
  // Set before connect, because connecting a UDP socket already picks the route and source
  // address, and the mark takes part in that choice.
  if (setsockopt(socket.fd, SOL_SOCKET, SO_MARK, &lookup.mark, sizeof lookup.mark) != 0) return systemError("SO_MARK");
  sockaddr_storage where{};
  socklen_t length = 0;
  if (v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&where);
    in->sin_family = AF_INET;
    in->sin_port = htons(53);
    std::memcpy(&in->sin_addr, server.bytes.data(), 4);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&where);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(53);
    std::memcpy(&in6->sin6_addr, server.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  }
  // Connected, so only the server's answers come back to this socket.
  if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&where), length) != 0 ||
      ::send(socket.fd, query->data(), query->size(), 0) < 0) {
    return systemError("asking " + server.text());
  }
  // Fixed once per query, so skipped datagrams use up the server's time instead of extending it.
  const auto deadline = std::chrono::steady_clock::now() + lookup.perServer;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd readable{socket.fd, POLLIN, 0};
    if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) return fail(server.text() + " did not answer");
    char answer[1500];
    const ssize_t n = ::recv(socket.fd, answer, sizeof answer, 0);
    if (n < 0) return systemError("reading from " + server.text());
    // A datagram that is not the answer to this query (a late one, a forged one) is skipped.
    if (auto addresses = dnsAnswerAddresses({answer, static_cast<std::size_t>(n)}, id, type)) return addresses;
  }
}

}  // namespace

Result<std::string> dnsQuery(std::uint16_t id, std::string_view name, std::uint16_t type) {
  std::string query;
  append16(query, id);
  // The explicit length is needed because the literal holds zero bytes, at which a plain C string
  // would end.
  query += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // recursion desired, one question
  while (!name.empty()) {
    const auto label = name.substr(0, name.find('.'));
    // Catches "a..b", where the second round starts at a dot. A single trailing dot passes, as it
    // is removed together with the label before it.
    if (label.empty() || label.size() > 63) return fail("the name has an empty or overlong label");
    query += static_cast<char>(label.size());
    query += label;
    name.remove_prefix(std::min(name.size(), label.size() + 1));
  }
  query += '\0';
  append16(query, type);
  append16(query, 1);  // class IN
  if (query.size() > 512) return fail("the name is too long");
  return query;
}

Result<std::vector<IpAddress>> dnsAnswerAddresses(std::string_view answer, std::uint16_t id, std::uint16_t type) {
  if (answer.size() < 12 || read16(answer, 0) != id || !(answer[2] & 0x80)) return fail("not the answer to the query");
  // An empty success rather than a failure, so ask returns at once instead of waiting out the
  // deadline.
  if ((answer[3] & 0x0f) != 0) return std::vector<IpAddress>{};  // an error: no such name, a refusal
  const auto questions = read16(answer, 4);
  const auto records = read16(answer, 6);
  std::size_t at = 12;
  for (int i = 0; i < questions; ++i) {
    // With the question "a.b", the name starts at 12 and ends at 17; type and class take four more
    // bytes, so the first record starts at 21.
    const auto end = skipName(answer, at);
    if (!end || *end + 4 > answer.size()) return fail("a malformed answer");
    at = *end + 4;
  }
  std::vector<IpAddress> addresses;
  for (int i = 0; i < records; ++i) {
    const auto end = skipName(answer, at);
    if (!end || *end + 10 > answer.size()) return fail("a malformed answer");
    const auto recordType = read16(answer, *end);
    // After the name come type (2), class (2), time to live (4) and data length (2), hence the
    // length at +8 and the data at +10.
    const auto dataLength = read16(answer, *end + 8);
    at = *end + 10;
    if (at + dataLength > answer.size()) return fail("a malformed answer");
    const std::size_t wanted = type == typeA ? 4 : 16;
    // Other records, such as the CNAMEs leading to the address, are stepped over; the owner name
    // is not compared.
    if (recordType == type && dataLength == wanted) {
      IpAddress address;
      address.family = type == typeA ? IpFamily::V4 : IpFamily::V6;
      std::memcpy(address.bytes.data(), answer.data() + at, wanted);
      addresses.push_back(address);
    }
    at += dataLength;
  }
  return addresses;
}

Result<IpAddress> lookUp(const NameLookup& lookup, const std::string& name) {
  if (lookup.servers.empty()) return fail("no resolver is configured");
  std::string failures;
  // The type is the outer loop, so an IPv4 address from the last server wins over an IPv6 one from
  // the first. Two silent servers at 1500 ms cost about 6 s over both types.
  for (const auto type : {typeA, typeAaaa}) {
    for (const auto& server : lookup.servers) {
      auto found = ask(lookup, server, name, type);
      if (found && !found->empty()) return found->front();
      if (!found) failures += (failures.empty() ? "" : "; ") + found.error().text;
    }
  }
  return fail("cannot resolve " + name + (failures.empty() ? ": it has no address" : ": " + failures));
}

}  // namespace keln::tunnel
