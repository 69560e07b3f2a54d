// keln-bench-core-relay: placed where Keln looks for its core, it starts the real core beside it
// (keln-core-dev in the same folder) with the same arguments and standard input, and passes the
// core's standard output on to Keln unchanged, noting when the "ready" request went by. The
// note goes to the file named by KELN_BENCH_RELAY_REPORT, one line:
//   ready_ns=<CLOCK_MONOTONIC nanoseconds> <the request line>
// It costs the start one small process and each line of the core one pipe; it ends with the
// core's exit status and hands SIGTERM and SIGINT on to it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

constexpr std::string_view readyRequest = "\"method\":\"ready\"";
constexpr std::size_t lineLimit = 1 << 20;  // no core line comes near it; beyond it we stop looking

volatile sig_atomic_t corePid = 0;

void passOn(int signal) {
  if (corePid > 0) ::kill(corePid, signal);
}

long long monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const auto written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

void note(long long at, std::string_view line) {
  const char* path = std::getenv("KELN_BENCH_RELAY_REPORT");
  std::FILE* file = path ? std::fopen(path, "a") : nullptr;
  if (!file) return;
  std::fprintf(file, "ready_ns=%lld %.*s\n", at, static_cast<int>(line.size()), line.data());
  std::fclose(file);
}

// Copies the core's output to ours until it ends, noting the first "ready" request.
void relay(int from) {
  std::string pending;
  bool noted = false;
  char chunk[65536];
  for (;;) {
    const auto got = ::read(from, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    const long long at = monotonicNs();
    if (!writeAll(STDOUT_FILENO, chunk, static_cast<std::size_t>(got))) return;
    if (noted) continue;
    pending.append(chunk, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string_view line(pending.data(), end);
      if (line.find(readyRequest) != std::string_view::npos) {
        note(at, line);
        noted = true;
        break;
      }
    }
    if (pending.size() > lineLimit) noted = true;
  }
}

}  // namespace

int main(int, char** argv) {
  const auto core = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "keln-core-dev";
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  std::vector<char*> arguments{const_cast<char*>(core.c_str())};
  for (char** argument = argv + 1; *argument; ++argument) arguments.push_back(*argument);
  arguments.push_back(nullptr);
  pid_t pid = -1;
  struct sigaction handOn {};
  handOn.sa_handler = passOn;
  sigaction(SIGTERM, &handOn, nullptr);
  sigaction(SIGINT, &handOn, nullptr);
  const int failed = posix_spawn(&pid, core.c_str(), &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  if (failed) {
    std::fprintf(stderr, "keln-bench-core-relay: %s: %s\n", core.c_str(), std::strerror(failed));
    return 1;
  }
  corePid = pid;
  relay(output[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
