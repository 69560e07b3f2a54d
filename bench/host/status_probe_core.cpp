// keln-bench-status-core: placed where Keln looks for its core, it plays the core just far
// enough to time the host's answers. It asks what a starting core asks ("languages", "load",
// "ready"), then sends "status" requests one at a time, KELN_BENCH_STATUS_GAP_MS apart as the
// core's polls are, and times each from writing the request to reading the whole answer.
// The figures go to the file named by KELN_BENCH_STATUS_REPORT (the host gives its core no
// standard error) as one line, or a line saying what failed:
//   status_ms calls=N median=… p99=… max=… over_1ms=K
// then it exits, as a core that stops.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (!text) return fallback;
  const int value = std::atoi(text);
  return value > 0 ? value : fallback;
}

class Pipes {
 public:
  bool send(std::string_view line) {
    while (!line.empty()) {
      const auto written = ::write(STDOUT_FILENO, line.data(), line.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      line.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

  // The next whole line from the host, without its LF.
  std::optional<std::string> receive() {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[4096];
      const auto got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // One request and its answer, which must carry the request's id.
  std::optional<std::string> call(int id, std::string_view method, std::string_view params) {
    const std::string request = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) +
                                "\",\"params\":" + std::string(params) + "}\n";
    if (!send(request)) return std::nullopt;
    auto answer = receive();
    if (!answer || answer->find("\"id\":" + std::to_string(id)) == std::string::npos) return std::nullopt;
    return answer;
  }

 private:
  std::string buffer_;
};

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One line to the report file; false when there is none to write to.
bool report(const std::string& line) {
  const char* path = std::getenv("KELN_BENCH_STATUS_REPORT");
  std::FILE* file = path ? std::fopen(path, "a") : nullptr;
  if (!file) return false;
  std::fputs((line + "\n").c_str(), file);
  return std::fclose(file) == 0;
}

}  // namespace

int main() {
  const int calls = setting("KELN_BENCH_STATUS_CALLS", 1000);
  const auto gap = std::chrono::milliseconds(setting("KELN_BENCH_STATUS_GAP_MS", 5));
  Pipes host;
  const std::string page = "{\"url\":\"http://127.0.0.1:45678/" + std::string(64, 'b') + "/\"}";
  int id = 0;
  if (!host.call(++id, "languages", "null") || !host.call(++id, "load", "null") || !host.call(++id, "ready", page)) {
    report("status probe: the host did not answer start-up");
    return 1;
  }

  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    std::this_thread::sleep_for(gap);
    const auto start = Clock::now();
    const auto answer = host.call(++id, "status", "null");
    const auto took = Clock::now() - start;
    if (!answer || answer->find("\"result\"") == std::string::npos) {
      report("status probe: status call " + std::to_string(i + 1) + " failed: " + (answer ? *answer : "no answer"));
      return 1;
    }
    times.push_back(milliseconds(took));
  }
  std::ranges::sort(times);
  const auto at = [&](double share) { return times[static_cast<std::size_t>(share * (times.size() - 1))]; };
  const auto over = std::ranges::count_if(times, [](double t) { return t > 1.0; });
  char line[160];
  std::snprintf(line, sizeof line, "status_ms calls=%d median=%.3f p99=%.3f max=%.3f over_1ms=%td", calls, at(0.5),
                at(0.99), times.back(), over);
  return report(line) ? 0 : 1;
}
