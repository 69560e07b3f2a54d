/*
 * Builds pairs of network namespaces joined by a veth link, and runs a test's programs, servers
 * and clients inside them. Socket work happens on a short-lived thread that enters the namespace
 * first. A socket stays in the namespace where it was created, so the responders' threads can
 * serve it from outside afterwards. Each responder's thread waits on its socket and on an eventfd,
 * through which the destructor wakes it before joining. Destroying a namespace ends the processes
 * still in it, then deletes its name.
 */
#include "tests/tunnel/network_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "tests/tunnel/daemon_process.h"
#include "tunnel/dataplane/process.h"

namespace keln::tunnel::testing {
namespace {

using namespace std::chrono_literals;

// Identifies a network namespace by the inode behind its path. stat follows links, so a named
// namespace file and /proc/<pid>/ns/net give the same number when they mean the same namespace.
// Empty when the path is gone, for example because the process has just exited.
std::optional<ino_t> namespaceInode(const std::filesystem::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_ino;
}

// Reads errno when called, so call it directly after the failing system call: a close() in between
// could replace the reason.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// Returns the first requirement that is not met, or nothing when namespace tests can run here.
std::optional<std::string> namespaceTestBlocker() {
  if (geteuid() != 0) return "network namespaces need root";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is missing";
  for (const auto* program : {"wireguard-go", "wg", "ip", "nft"}) {
    if (!findProgram(program)) return std::string(program) + " is not installed";
  }
  return std::nullopt;
}

Result<std::unique_ptr<NetworkNamespace>> NetworkNamespace::create(std::string name) {
  // The owning object is made only after the add succeeds. If the name is already taken, no
  // destructor runs that would delete the existing namespace.
  if (auto ok = runChecked({"ip", "netns", "add", name}); !ok) return std::unexpected(ok.error());
  std::unique_ptr<NetworkNamespace> ns(new NetworkNamespace(std::move(name)));
  // Loopback is down in a new namespace. If this step fails, returning destroys ns, which deletes
  // the namespace again.
  if (auto ok = ns->ip({"link", "set", "lo", "up"}); !ok) return std::unexpected(ok.error());
  return ns;
}

// The order matters: endProcesses finds its targets through the namespace's path, which the delete
// removes. Deleting the name alone would also leave the namespace alive for as long as a process
// is in it.
NetworkNamespace::~NetworkNamespace() {
  endProcesses();
  (void)runProgram({"ip", "netns", "del", name_});
}

// Scans /proc twice: SIGTERM to every process found in the namespace, then SIGKILL to those still
// there 300 ms later. The second scan starts afresh, so it also finds processes started in
// between.
void NetworkNamespace::endProcesses() const {
  const auto inode = namespaceInode(path());
  if (!inode) return;
  for (int round = 0; round < 2; ++round) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const auto pidText = entry.path().filename().string();
      if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
      // The inode is known to be set here, so a process that vanished during the scan gives an
      // empty value and does not match. The getpid() test keeps the test program from signalling
      // itself.
      if (namespaceInode(entry.path() / "ns" / "net") == inode && std::stoi(pidText) != getpid()) {
        kill(std::stoi(pidText), round == 0 ? SIGTERM : SIGKILL);
      }
    }
    if (round == 0) std::this_thread::sleep_for(300ms);  // a grace period before SIGKILL, once
  }
}

// Works from outside the namespace: {"link", "set", "lo", "up"} runs as "ip -n <name> link set lo
// up".
Status NetworkNamespace::ip(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), {"ip", "-n", name_});
  return runChecked(arguments);
}

Result<LinkedNamespaces> linkNamespaces(const std::string& prefix, const std::string& id, const std::string& clientVeth,
                                        const std::string& serverVeth) {
  LinkedNamespaces linked;
  auto client = NetworkNamespace::create(prefix + "c-" + id);
  if (!client) return errorOf(client);
  linked.client = std::move(*client);
  auto server = NetworkNamespace::create(prefix + "s-" + id);
  if (!server) return errorOf(server);
  linked.server = std::move(*server);
  const auto& c = *linked.client;
  const auto& s = *linked.server;
  // Each end of the pair is created directly in its own namespace, so neither name has to be free
  // in the caller's. After this, the first failing step skips the remaining ones and its error is
  // returned.
  auto status = runChecked({"ip", "link", "add", clientVeth, "netns", c.name(), "type", "veth", "peer", "name",
                            serverVeth, "netns", s.name()});
  if (status) status = c.ip({"address", "add", "198.18.0.1/30", "dev", clientVeth});
  if (status) status = c.ip({"link", "set", clientVeth, "up"});
  if (status) status = s.ip({"address", "add", serverVethAddress + "/30", "dev", serverVeth});
  if (status) status = s.ip({"link", "set", serverVeth, "up"});
  if (!status) return errorOf(status);
  return linked;
}

// Runs the command through "ip netns exec", which also puts the files of /etc/netns/<name> in
// place over /etc; the functions that only call setns do not. The list must not be empty: after
// the four inserted words, arguments[4] is the program's name.
Result<std::string> NetworkNamespace::output(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), {"ip", "netns", "exec", name_});
  auto result = runProgram(arguments);
  if (!result) return std::unexpected(result.error());
  if (result->exitCode != 0) return fail(arguments[4] + " failed: " + result->output);
  return result->output;
}

// Success means only that fork worked. If the child cannot enter the namespace it exits with 126,
// and if the program cannot be executed, with 127.
Result<std::unique_ptr<NamespacedProcess>> NamespacedProcess::start(const NetworkNamespace& ns,
                                                                    std::vector<std::string> arguments) {
  // Everything that allocates happens before the fork, because the child of a program with several
  // threads may call only async-signal-safe functions until exec. execv does not search PATH, so
  // the full path is found here too.
  auto program = findProgram(arguments.at(0));
  if (!program) return std::unexpected(program.error());
  arguments[0] = *program;
  std::vector<char*> argv;
  // argv points into the strings of arguments, which must not change from here on.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int nsFd = open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0) return fail(errnoText("opening the namespace"));
  const pid_t pid = fork();
  if (pid == 0) {
    if (setns(nsFd, CLONE_NEWNET) != 0) _exit(126);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(nsFd);
  if (pid < 0) return fail(errnoText("fork"));
  return std::unique_ptr<NamespacedProcess>(new NamespacedProcess(pid));
}

NamespacedProcess::~NamespacedProcess() { stop(); }

void NamespacedProcess::stop() {
  // After the first stop pid_ is -1, so the destructor's call does nothing. Without this check
  // kill(-1, ...) would signal every process it is allowed to reach.
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  reap(pid_);
  pid_ = -1;
}

// Matches the kernel's command name, which is cut to 15 characters, so a longer name finds
// nothing. The list is also empty when the namespace does not exist.
std::vector<int> processesIn(const NetworkNamespace& ns, const std::string& name) {
  std::vector<int> pids;
  struct stat wanted {};
  if (stat(ns.path().c_str(), &wanted) != 0) return pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat own {};
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command == name && stat((entry.path() / "ns" / "net").c_str(), &own) == 0 && own.st_ino == wanted.st_ino &&
        own.st_dev == wanted.st_dev) {
      pids.push_back(std::stoi(pid));
    }
  }
  return pids;
}

// Moves only the calling thread, and does not move it back. Call it on a thread or in a process
// that ends afterwards. The descriptor is needed only for the setns call itself.
Status enterNamespace(const NetworkNamespace& ns) {
  const int fd = open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoText("opening the namespace"));
  const int entered = setns(fd, CLONE_NEWNET);
  close(fd);
  if (entered != 0) return fail(errnoText("entering the namespace"));
  return {};
}

// Runs work on a new thread in the namespace and waits for its result, so capturing the caller's
// locals by reference is fine. T must be constructible from std::unexpected, as Result and Status
// are, to carry a failure to enter. Callers name T, since it cannot be deduced from a lambda.
template <class T>
T insideNamespace(const NetworkNamespace& ns, const std::function<T()>& work) {
  // Only this new thread changes namespace; the test's own threads stay where they are.
  auto task = std::async(std::launch::async, [&]() -> T {
    if (auto entered = enterNamespace(ns); !entered) return std::unexpected(entered.error());
    return work();
  });
  return task.get();
}

Result<std::unique_ptr<HttpResponder>> HttpResponder::start(const NetworkNamespace& ns, const std::string& address,
                                                            std::uint16_t port, std::string body) {
  std::unique_ptr<HttpResponder> responder(new HttpResponder());
  auto listening = insideNamespace<Result<int>>(ns, [&]() -> Result<int> {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    // Lets a later test listen on the same port while connections of an earlier one are still in
    // TIME_WAIT.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd, 16) != 0) {
      const auto error = fail(errnoText("listening on " + address));
      close(fd);
      return error;
    }
    return fd;
  });
  if (!listening) return std::unexpected(listening.error());
  responder->listenFd_ = *listening;
  responder->stopFd_ = eventfd(0, EFD_CLOEXEC);
  // The thread keeps a raw pointer. The object is on the heap, so its address does not change when
  // the unique_ptr is moved to the caller.
  responder->thread_ = std::thread([raw = responder.get(), body = std::move(body)] { raw->serve(body); });
  return responder;
}

// The write ends serve's poll. The descriptors are closed only after the join, so the thread
// cannot poll a number that has been closed or reused.
HttpResponder::~HttpResponder() {
  const std::uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof one);
  thread_.join();
  close(listenFd_);
  close(stopFd_);
}

// Handles one connection at a time, so a client that sends nothing holds up the next for at most 5
// seconds. served_ counts only connections on which some request bytes arrived.
void HttpResponder::serve(std::string body) {
  const std::string response =
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The request is small and comes at once; its content does not matter.
    pollfd readable{fd, POLLIN, 0};
    char request[2048];
    if (poll(&readable, 1, 5000) > 0 && recv(fd, request, sizeof request, 0) > 0) {
      (void)!send(fd, response.data(), response.size(), MSG_NOSIGNAL);
      ++served_;
    }
    close(fd);
  }
}

Result<std::string> httpGet(const NetworkNamespace& ns, const std::string& address, std::uint16_t port,
                            const HttpOptions& options) {
  return insideNamespace<Result<std::string>>(ns, [&]() -> Result<std::string> {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct Closer {
      int fd;
      ~Closer() { close(fd); }
    } closer{fd};
    // Binding to a device sends the traffic out through it even where the routes would choose
    // another.
    if (!options.bindDevice.empty() &&
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, options.bindDevice.c_str(), options.bindDevice.size()) != 0) {
      return fail(errnoText("binding to " + options.bindDevice));
    }
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    // One deadline covers the whole exchange: with a timeout of 3 s, a connect that takes 2 s
    // leaves 1 s for the answer. The result is kept at 0 or more because poll takes a negative
    // timeout as no limit.
    const auto left = [&] {
      return static_cast<int>(std::max<long>(
          0,
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    };
    if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 && errno != EINPROGRESS) {
      return fail(errnoText("connect"));
    }
    pollfd writable{fd, POLLOUT, 0};
    if (poll(&writable, 1, left()) <= 0) return fail("connect: timed out");
    // A non-blocking connect also becomes writable when it fails, so SO_ERROR tells a refused
    // connection from an open one.
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return fail(std::string("connect: ") + std::strerror(error));
    const std::string request = "GET / HTTP/1.0\r\nHost: " + address + "\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return fail(errnoText("send"));
    }
    std::string response;
    // Reads until the server closes the connection, which is what ends the answer here;
    // Content-Length is not looked at.
    while (true) {
      pollfd readable{fd, POLLIN, 0};
      if (poll(&readable, 1, left()) <= 0) return fail("reading the answer: timed out");
      char chunk[4096];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EAGAIN) continue;
      if (n < 0) return fail(errnoText("recv"));
      if (n == 0) break;
      response.append(chunk, static_cast<std::size_t>(n));
    }
    const auto bodyStart = response.find("\r\n\r\n");
    if (!response.starts_with("HTTP/1.0 200") || bodyStart == std::string::npos) return fail("not a 200 answer");
    return response.substr(bodyStart + 4);
  });
}

// With a device, only datagrams arriving through it are received. reply runs on the responder's
// thread: while it blocks, later datagrams wait, and so does the destructor's join.
Result<std::unique_ptr<UdpResponder>> UdpResponder::start(const NetworkNamespace& ns, const std::string& address,
                                                          std::uint16_t port, const std::string& device, Reply reply) {
  std::unique_ptr<UdpResponder> responder(new UdpResponder());
  auto bound = insideNamespace<Result<int>>(ns, [&]() -> Result<int> {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    const bool placed =
        (device.empty() || setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), device.size()) == 0) &&
        bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    if (!placed) {
      const auto error = fail(errnoText("binding UDP " + address + ":" + std::to_string(port)));
      close(fd);
      return error;
    }
    return fd;
  });
  if (!bound) return std::unexpected(bound.error());
  responder->fd_ = *bound;
  responder->stopFd_ = eventfd(0, EFD_CLOEXEC);
  responder->thread_ = std::thread([raw = responder.get(), reply = std::move(reply)] { raw->serve(reply); });
  return responder;
}

UdpResponder::~UdpResponder() {
  const std::uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof one);
  thread_.join();
  close(fd_);
  close(stopFd_);
}

std::vector<std::string> UdpResponder::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void UdpResponder::serve(const Reply& reply) {
  // Only the first 4096 datagrams are recorded; later ones are still answered.
  constexpr std::size_t kept = 4096;
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    char datagram[2048];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(fd_, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) continue;
    const std::string_view body(datagram, static_cast<std::size_t>(n));
    {
      // Recorded before the reply is sent, so a test that has its answer also finds the query in
      // received(). The lock is released before reply runs, so received() does not wait for a slow
      // one.
      std::lock_guard lock(mu_);
      if (received_.size() < kept) received_.emplace_back(body);
    }
    if (!reply) continue;
    if (const auto answer = reply(body)) {
      (void)!sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }
}

// Answers a query for one known name. For "peer.keln.test" the labels start at byte 12, the
// closing zero is at 27, type and class follow, and the question ends at 32. The name is compared
// byte for byte, case included. A malformed query gives no answer.
std::optional<std::string> dnsAnswer(std::string_view query, const std::string& name, const std::string& address) {
  // Header (12 bytes), then one question: labels, type, class.
  if (query.size() < 17) return std::nullopt;
  std::string asked;
  std::size_t at = 12;
  while (at < query.size() && query[at] != 0) {
    const auto length = static_cast<std::size_t>(static_cast<unsigned char>(query[at]));
    // A length over 63 is a compression pointer or invalid. The second test keeps the label, and
    // at least one byte after it, inside the query.
    if (length > 63 || at + 1 + length >= query.size()) return std::nullopt;
    if (!asked.empty()) asked += '.';
    asked.append(query.substr(at + 1, length));
    at += 1 + length;
  }
  if (at + 5 > query.size()) return std::nullopt;
  const auto questionEnd = at + 5;
  // Type 1 is A, high byte first. A known name asked for another type, such as AAAA, gets NOERROR
  // with no records, so the name does not appear to be missing.
  const bool askedForA = query[at + 1] == 0 && query[at + 2] == 1;
  const bool known = asked == name;
  // Copies the query's ID and question and drops whatever follows, such as an EDNS record. The
  // authority and additional counts are therefore set to zero below.
  std::string answer(query.substr(0, questionEnd));
  answer[2] = static_cast<char>(0x84 | (query[2] & 0x01));  // an authoritative answer, RD kept
  answer[3] = known ? 0 : 3;                                // NOERROR or NXDOMAIN
  answer[4] = 0, answer[5] = 1;                             // one question
  answer[6] = 0, answer[7] = known && askedForA ? 1 : 0;    // answers
  for (std::size_t i = 8; i < 12; ++i) answer[i] = 0;
  if (known && askedForA) {
    // The record's fixed part contains zero bytes, hence its explicit length of 12. inet_pton
    // already gives network byte order, so the address is appended as it is. In the example above
    // the answer grows from 32 to 48 bytes.
    in_addr parsed{};
    inet_pton(AF_INET, address.c_str(), &parsed);
    // The name by a pointer to the question's, type A, class IN, a TTL of 0, four bytes.
    answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04", 12);
    answer.append(reinterpret_cast<const char*>(&parsed), 4);
  }
  return answer;
}

// Success means the local system accepted the datagram, not that it arrived. An empty payload
// still sends a datagram, of length zero.
Status udpSend(const NetworkNamespace& ns, const std::string& address, std::uint16_t port, const UdpOptions& options) {
  return insideNamespace<Status>(ns, [&]() -> Status {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct Closer {
      int fd;
      ~Closer() { close(fd); }
    } closer{fd};
    const auto& device = options.bindDevice;
    if (!device.empty() && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), device.size()) != 0) {
      return fail(errnoText("binding to " + device));
    }
    // A fixed source port is bound on any local address; with 0 the system picks the port when
    // sending.
    if (options.sourcePort != 0) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_port = htons(options.sourcePort);
      if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return fail(errnoText("bind"));
    }
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    if (sendto(fd, options.payload.data(), options.payload.size(), 0, reinterpret_cast<sockaddr*>(&where),
               sizeof where) < 0) {
      return fail(errnoText("sendto"));
    }
    return {};
  });
}

// name is a path below /proc/sys with slashes, as in "net/ipv4/ip_forward", not the dotted form.
Status setSysctl(const NetworkNamespace& ns, const std::string& name, const std::string& value) {
  // /proc/sys/net shows the namespace of the thread that opens it.
  return insideNamespace<Status>(ns, [&]() -> Status {
    const auto path = "/proc/sys/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail(errnoText("opening " + path));
    const bool written = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    // Built before close(), which may change errno; the text is used only if the write failed.
    const auto error = errnoText("writing " + path);
    close(fd);
    if (!written) return fail(error);
    return {};
  });
}

// Checks the condition at least once, even with a limit of 0, and then about every 50 ms. The
// limit is looked at only between checks, so a slow condition can run past it.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

}  // namespace keln::tunnel::testing
