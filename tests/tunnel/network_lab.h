#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.h"
#include "tests/support/eventually.h"

// A small network of namespaces for tunnel tests. Everything it makes it also removes, also
// when a test fails midway; addresses come from 198.18.0.0/15 only.
namespace keln::tunnel::testing {

// What is missing for a namespace test on this machine, or nothing.
std::optional<std::string> namespaceTestBlocker();

// A named network namespace (visible to `ip -n`). Removing it first ends every process in it:
// the test made the namespace, so whatever runs there is the test's.
class NetworkNamespace {
 public:
  static Result<std::unique_ptr<NetworkNamespace>> create(std::string name);
  ~NetworkNamespace();
  const std::string& name() const { return name_; }
  std::filesystem::path path() const { return "/run/netns/" + name_; }
  // Runs `ip` with these arguments inside the namespace; fails with its output.
  Status ip(std::vector<std::string> arguments) const;
  // The output of a program run inside the namespace.
  Result<std::string> output(std::vector<std::string> arguments) const;
  void endProcesses() const;

 private:
  explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// A test's client and server namespaces ("<prefix>c-<id>", "<prefix>s-<id>"), joined by a veth
// pair: `clientVeth` in the client with 198.18.0.1/30, `serverVeth` in the server with
// serverVethAddress/30, both up.
struct LinkedNamespaces {
  std::unique_ptr<NetworkNamespace> client, server;
};
inline const std::string serverVethAddress = "198.18.0.2";
Result<LinkedNamespaces> linkNamespaces(const std::string& prefix, const std::string& id, const std::string& clientVeth,
                                        const std::string& serverVeth);

// A program started inside a namespace; ended (and reaped) with the object.
class NamespacedProcess {
 public:
  static Result<std::unique_ptr<NamespacedProcess>> start(const NetworkNamespace& ns,
                                                          std::vector<std::string> arguments);
  ~NamespacedProcess();
  void stop();

 private:
  explicit NamespacedProcess(int pid) : pid_(pid) {}
  int pid_;
};

// Moves the calling thread (only) into the namespace.
Status enterNamespace(const NetworkNamespace& ns);

// The pids of the programs named `name` whose network namespace is `ns`'s.
std::vector<int> processesIn(const NetworkNamespace& ns, const std::string& name);

// A TCP server in a namespace answering every connection with one fixed HTTP response.
class HttpResponder {
 public:
  static Result<std::unique_ptr<HttpResponder>> start(const NetworkNamespace& ns, const std::string& address,
                                                      std::uint16_t port, std::string body);
  ~HttpResponder();
  int served() const { return served_; }

 private:
  HttpResponder() = default;
  void serve(std::string body);
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::atomic<int> served_{0};
  std::thread thread_;
};

struct HttpOptions {
  std::chrono::milliseconds timeout{10000};
  std::string bindDevice;  // leave through this interface whatever the routes say
};
// GET / from inside a namespace: the body, or the error (with errno text) of the attempt.
Result<std::string> httpGet(const NetworkNamespace& ns, const std::string& address, std::uint16_t port,
                            const HttpOptions& options = {});

// A UDP service in a namespace: keeps what reaches it (on `device` only, when given), and
// answers each datagram with what `reply` makes of it, if anything.
class UdpResponder {
 public:
  using Reply = std::function<std::optional<std::string>(std::string_view datagram)>;
  static Result<std::unique_ptr<UdpResponder>> start(const NetworkNamespace& ns, const std::string& address,
                                                     std::uint16_t port, const std::string& device = "",
                                                     Reply reply = {});
  ~UdpResponder();
  // The datagrams received so far (the first 4096), in order.
  std::vector<std::string> received() const;

 private:
  UdpResponder() = default;
  void serve(const Reply& reply);
  int fd_ = -1;
  int stopFd_ = -1;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// The answer of a DNS server that knows one name: its A record is `address` (IPv4); any other
// question about it gets no records, and other names do not exist.
std::optional<std::string> dnsAnswer(std::string_view query, const std::string& name, const std::string& address);

struct UdpOptions {
  std::string bindDevice{};    // leave through this interface whatever the routes say
  std::uint16_t sourcePort{};  // 0: any
  std::string payload = "probe";
};
// Sends one UDP datagram from inside a namespace: fails with the errno text when the system
// refuses to let it out (a firewall drop shows as "Operation not permitted").
Status udpSend(const NetworkNamespace& ns, const std::string& address, std::uint16_t port,
               const UdpOptions& options = {});

// Writes a sysctl of the namespace, such as "net/ipv4/ip_forward".
Status setSysctl(const NetworkNamespace& ns, const std::string& name, const std::string& value);

// Polls `condition` every 50 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = keln::testing::patience);

}  // namespace keln::tunnel::testing
