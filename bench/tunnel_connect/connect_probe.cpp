// keln-bench-connect-probe: the page's side of the connect figure, run in the client namespace.
//
//   keln-bench-connect-probe PAGE-URL TARGET-ADDRESS TARGET-PORT CONNECTS
//
// Signs in as the development service's demo user, chooses the first location with the kill
// switch on, then CONNECTS times: the page's connect action, timed from sending it until a TCP
// connection to TARGET (reachable only through the tunnel) completes, then disconnect, waiting
// until the tunnel is gone. One line per connect:
//   connect N answer_ms=A traffic_ms=T connected_ms=C
// (A: the action's answer; T: traffic through the tunnel; C: the page's state first read
// "connected", which waits for the core's poll). Status 1 with the reason on any failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto answerLimit = 60s;    // an action may wait on the service and the helper
constexpr auto trafficLimit = 30s;   // a connect that carries nothing by then has failed
constexpr auto attemptGap = 5ms;     // a new TCP attempt this often: the figure's resolution
constexpr auto attemptLimit = 1s;    // one attempt's own patience
constexpr auto statePollGap = 50ms;  // how often the state is read for "connected"
constexpr std::size_t maxAnswer = 1 << 20;

struct Page {
  sockaddr_in address{};
  std::string host;    // "127.0.0.1:PORT", for the Host header
  std::string prefix;  // "/TOKEN/"
};

std::optional<Page> parsePage(const std::string& url) {
  std::smatch match;
  if (!std::regex_match(url, match, std::regex(R"(http://127\.0\.0\.1:([0-9]{1,5})(/[0-9a-f]{64}/))"))) return {};
  int port = 0;
  const auto text = match[1].str();
  std::from_chars(text.data(), text.data() + text.size(), port);
  if (port <= 0 || port > 65535) return {};
  Page page;
  page.address.sin_family = AF_INET;
  page.address.sin_port = htons(static_cast<std::uint16_t>(port));
  page.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  page.host = "127.0.0.1:" + text;
  page.prefix = match[2];
  return page;
}

struct Answer {
  int status = 0;
  nlohmann::json body;
};

// One request on a connection of its own, read until the server closes it.
std::optional<Answer> exchange(const Page& page, const std::string& method, const std::string& route,
                               const std::string& body = {}) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  const timeval limit{static_cast<time_t>(answerLimit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string request =
      method + " " + page.prefix + route + " HTTP/1.1\r\nHost: " + page.host + "\r\nConnection: close\r\n";
  if (method == "POST")
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  std::string answer;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&page.address), sizeof page.address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char chunk[16384];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0 && answer.size() < maxAnswer;) answer.append(chunk, n);
  }
  close(fd);
  const auto head = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 ") || head == std::string::npos) return {};
  Answer parsed;
  std::from_chars(answer.data() + 9, answer.data() + 12, parsed.status);
  parsed.body = nlohmann::json::parse(answer.substr(head + 4), nullptr, false);
  return parsed;
}

bool act(const Page& page, const std::string& name, const nlohmann::json& params = nlohmann::json::object()) {
  const auto answer = exchange(page, "POST", "action/" + name, params.dump());
  if (answer && answer->status == 200) return true;
  std::fprintf(stderr, "the %s action failed: %s\n", name.c_str(), answer ? answer->body.dump().c_str() : "no answer");
  return false;
}

std::string pageStatus(const Page& page) {
  const auto answer = exchange(page, "GET", "state");
  if (!answer || answer->status != 200 || !answer->body.is_object()) return "";
  return answer->body.value("status", "");
}

// Whether a TCP connection to `target` completes: attempts started every few milliseconds, each
// with its own socket, so that one sent before the tunnel could carry it does not hold the rest.
bool awaitTraffic(const sockaddr_in& target, Clock::time_point deadline) {
  struct Attempt {
    int fd;
    Clock::time_point startedAt;
  };
  std::vector<Attempt> attempts;
  bool through = false;
  auto next = Clock::now();
  while (!through && Clock::now() < deadline) {
    if (Clock::now() >= next) {
      next += attemptGap;
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const int started = connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
      if (started == 0) through = true;
      if (started == 0 || errno != EINPROGRESS) {
        close(fd);  // refused at once: the kill switch, or no route yet
      } else {
        attempts.push_back({fd, Clock::now()});
      }
    }
    std::vector<pollfd> fds;
    for (const auto& attempt : attempts) fds.push_back({attempt.fd, POLLOUT, 0});
    poll(fds.data(), fds.size(), 1);
    for (std::size_t i = fds.size(); i-- > 0;) {
      int error = 0;
      socklen_t size = sizeof error;
      const bool done = fds[i].revents != 0;
      if (done) getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (done && error == 0) through = true;
      if (done || Clock::now() - attempts[i].startedAt > attemptLimit) {
        close(attempts[i].fd);
        attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (const auto& attempt : attempts) close(attempt.fd);
  return through;
}

// The tunnel and its block are gone: the client has no route to the target at all.
bool unrouted(const sockaddr_in& target) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const bool none = connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 && errno == ENETUNREACH;
  close(fd);
  return none;
}

double millisecondsSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

bool prepare(const Page& page) {
  if (!act(page, "login", {{"email", "demo@keln.test"}, {"password", "keln-demo-pass"}})) return false;
  // The state only lists the locations once the account is loaded.
  const auto deadline = Clock::now() + answerLimit;
  std::string location;
  while (location.empty() && Clock::now() < deadline) {
    const auto state = exchange(page, "GET", "state");
    if (state && state->body.is_object() && state->body.contains("locations") && !state->body["locations"].empty())
      location = state->body["locations"][0].value("id", "");
    if (location.empty()) std::this_thread::sleep_for(statePollGap);
  }
  if (location.empty()) {
    std::fprintf(stderr, "the account has no location\n");
    return false;
  }
  return act(page, "settings", {{"location", location}, {"killSwitch", true}, {"autoReconnect", true}});
}

// One connect, timed; then the tunnel is taken down again.
bool timeConnect(const Page& page, const sockaddr_in& target, int number) {
  const auto start = Clock::now();
  std::optional<double> answered, connected;
  std::thread action([&] {
    if (act(page, "connect")) answered = millisecondsSince(start, Clock::now());
  });
  const bool through = awaitTraffic(target, start + trafficLimit);
  const auto traffic = millisecondsSince(start, Clock::now());
  action.join();
  const auto deadline = start + answerLimit;
  while (through && answered && !connected && Clock::now() < deadline) {
    if (pageStatus(page) == "connected")
      connected = millisecondsSince(start, Clock::now());
    else
      std::this_thread::sleep_for(statePollGap);
  }
  if (!through || !answered || !connected) {
    std::fprintf(stderr, "connect %d: %s\n", number,
                 !answered  ? "no answer"
                 : !through ? "no traffic within 30 s"
                            : "never read connected");
    return false;
  }
  std::printf("connect %d answer_ms=%.1f traffic_ms=%.1f connected_ms=%.1f\n", number, *answered, traffic, *connected);
  std::fflush(stdout);
  if (!act(page, "disconnect")) return false;
  const auto gone = start + 2 * answerLimit;
  while (!(pageStatus(page) == "disconnected" && unrouted(target)) && Clock::now() < gone)
    std::this_thread::sleep_for(statePollGap);
  if (Clock::now() < gone) return true;
  std::fprintf(stderr, "connect %d: the tunnel did not go\n", number);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  int connects = 0, port = 0;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  std::optional<Page> page;
  if (args.size() == 4) {
    page = parsePage(args[0]);
    if (inet_pton(AF_INET, args[1].c_str(), &target.sin_addr) != 1) page.reset();
    std::from_chars(args[2].data(), args[2].data() + args[2].size(), port);
    std::from_chars(args[3].data(), args[3].data() + args[3].size(), connects);
  }
  if (!page || port <= 0 || port > 65535 || connects <= 0) {
    std::fprintf(stderr, "usage: keln-bench-connect-probe PAGE-URL TARGET-ADDRESS TARGET-PORT CONNECTS\n");
    return 2;
  }
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  if (!prepare(*page)) return 1;
  for (int number = 1; number <= connects; ++number) {
    if (!timeConnect(*page, target, number)) return 1;
  }
  return 0;
}
