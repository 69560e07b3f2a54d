#include "daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace keln::tunnel::testing {
namespace {

constexpr auto readyLimit = keln::testing::patience;

// Waits, bounded, for the daemon's "ready" line on `fd`.
bool awaitReady(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + readyLimit;
  std::string seen;
  while (seen.find("ready\n") == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    seen.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void reap(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

TempDir::TempDir() {
  char pattern[] = "/tmp/keln-tunnel-test-XXXXXX";
  if (mkdtemp(pattern)) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

Result<DaemonProcess> DaemonProcess::start(const std::vector<std::string>& arguments,
                                           std::optional<std::filesystem::path> networkNamespace) {
  int namespaceFd = -1;
  if (networkNamespace) {
    namespaceFd = open(networkNamespace->c_str(), O_RDONLY | O_CLOEXEC);
    if (namespaceFd < 0) return fail("cannot open " + networkNamespace->string());
  }
  std::vector<std::string> store{KELN_TUNNELD_PROGRAM};
  store.insert(store.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : store) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return fail("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    const bool placed = namespaceFd >= 0 ? setns(namespaceFd, CLONE_NEWNET) == 0 : unshare(CLONE_NEWNET) == 0;
    if (!placed) _exit(126);
    dup2(out[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (namespaceFd >= 0) close(namespaceFd);
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return fail("fork");
  }
  DaemonProcess daemon(pid, static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  const bool ready = awaitReady(out[0]);
  close(out[0]);
  if (!ready) return fail("keln-tunneld did not become ready");
  return daemon;
}

DaemonProcess::DaemonProcess(DaemonProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidFd_(std::exchange(other.pidFd_, -1)) {}

DaemonProcess::~DaemonProcess() {
  // A test that failed midway still must not leave the daemon (or its tunnel) behind.
  if (pid_ >= 0 && !stop()) {
    kill(pid_, SIGKILL);
    reap(pid_);
  }
  if (pidFd_ >= 0) close(pidFd_);
}

Result<int> DaemonProcess::stop(std::chrono::seconds limit) { return signal(SIGTERM, limit); }

Result<int> DaemonProcess::signal(int number, std::chrono::seconds limit) {
  if (pid_ < 0) return fail("not running");
  kill(pid_, number);
  pollfd exited{pidFd_, POLLIN, 0};
  if (poll(&exited, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) <= 0) {
    return fail("keln-tunneld did not exit in time");
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> daemonArguments(const std::filesystem::path& dir, const std::string& interfaceName) {
  return {"--socket",    (dir / "socket").string(),
          "--state",     (dir / "managers.json").string(),
          "--interface", interfaceName,
          "--dns",       "none",
          "--userspace"};
}

bool runningAsRoot() { return geteuid() == 0; }

}  // namespace keln::tunnel::testing
