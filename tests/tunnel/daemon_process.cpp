/*
 * Runs keln-tunneld as a child process for the tests and sees that it is gone when its owner goes.
 * spawnDaemon forks, sets up the namespaces in the child and hands back the pid with the read ends
 * of its pipes; start then waits there for the ready line, while runRefused reads both streams to
 * their end. Both put the pid into a DaemonProcess at once, so that an early return stops the
 * daemon through the destructor. A stop goes through signal, which waits on a pidfd, reaps the
 * child and sets pid_ to -1, the mark for nothing left to stop.
 */
#include "tests/tunnel/daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace keln::tunnel::testing {
namespace {

// Bounds the wait in start and, in runRefused, first the reading and then the wait for the exit,
// so a refused run may take about twice this.
constexpr auto readyLimit = keln::testing::patience;

// Waits, bounded, for the daemon's "ready" line on `fd`.
bool awaitReady(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + readyLimit;
  std::string seen;
  // A pipe may cut the line anywhere, such as "rea" and then "dy\n", so the search goes over
  // everything read so far.
  while (seen.find("ready\n") == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    // A timeout or an interrupting signal goes round again, where the time left decides.
    if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    // At the end of file the daemon has ended or never got to exec, so the limit need not be
    // waited out.
    if (n <= 0) return false;
    seen.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the descriptors give until each of them ends, bounded by `limit` in all.
std::array<std::string, 2> readToEnd(std::array<int, 2> fds, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<std::string, 2> texts;
  std::array<pollfd, 2> waiting{pollfd{fds[0], POLLIN, 0}, pollfd{fds[1], POLLIN, 0}};
  // Both are polled together: a child that fills one pipe while only the other is being read would
  // block and never end.
  while (waiting[0].fd >= 0 || waiting[1].fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) <= 0) break;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].fd < 0 || !waiting[i].revents) continue;
      char chunk[1024];
      const ssize_t n = ::read(waiting[i].fd, chunk, sizeof chunk);
      // poll skips a negative descriptor and leaves its revents at 0; the descriptor itself stays
      // open for the caller to close.
      if (n <= 0) waiting[i].fd = -1;
      if (n > 0) texts[i].append(chunk, static_cast<std::size_t>(n));
    }
  }
  return texts;
}

// In the child: the daemon's network namespace (a named one, or a new one of its own) and, with
// `resolvConf`, its own view of /etc/resolv.conf.
bool placeChild(int namespaceFd, const std::optional<std::filesystem::path>& resolvConf) {
  if (namespaceFd >= 0 ? setns(namespaceFd, CLONE_NEWNET) != 0 : unshare(CLONE_NEWNET) != 0) return false;
  if (!resolvConf) return true;
  // Private first: the mounts copied into a new namespace may still pass changes on to the
  // original, and the bind over /etc/resolv.conf would then show outside the child.
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(resolvConf->c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

struct Spawned {
  int pid = -1;
  int out = -1;     // its standard output
  int errors = -1;  // its standard error, when asked for
};

// Failures in the parent come back as an error, but the child can tell only by its exit status:
// 126 when its namespaces could not be set up, 127 when exec failed. The caller owns the pid and
// the descriptors returned.
Result<Spawned> spawnDaemon(const std::vector<std::string>& arguments,
                            const std::optional<std::filesystem::path>& networkNamespace,
                            const std::optional<std::filesystem::path>& resolvConf, bool captureErrors) {
  int namespaceFd = -1;
  if (networkNamespace) {
    namespaceFd = open(networkNamespace->c_str(), O_RDONLY | O_CLOEXEC);
    if (namespaceFd < 0) return fail("cannot open " + networkNamespace->string());
  }
  std::vector<std::string> store{KELN_TUNNELD_PROGRAM};
  store.insert(store.end(), arguments.begin(), arguments.end());
  // argv points into the strings of store, so store must not change from here to execv.
  std::vector<char*> argv;
  for (auto& argument : store) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int out[2];
  int errors[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || (captureErrors && pipe2(errors, O_CLOEXEC) != 0)) return fail("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    // A session of its own, as its service manager gives it: nothing sent to the test's process
    // group (a hang-up, or the SIGHUP and SIGCONT an orphaned group with a stopped member gets)
    // reaches a helper that a test has stopped.
    setsid();
    // _exit, not exit: the child must not run the test program's exit handlers or flush its copied
    // output buffers.
    if (!placeChild(namespaceFd, resolvConf)) _exit(126);
    // The copy that dup2 makes does not carry O_CLOEXEC, so it outlives exec while the pipe's own
    // descriptors close.
    dup2(out[1], 1);
    if (captureErrors) dup2(errors[1], 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (namespaceFd >= 0) close(namespaceFd);
  // The parent must drop its write ends, or its reads would never see the end of file after the
  // daemon exits.
  close(out[1]);
  if (captureErrors) close(errors[1]);
  if (pid < 0) {
    close(out[0]);
    if (captureErrors) close(errors[0]);
    return fail("fork");
  }
  return Spawned{pid, out[0], errors[0]};
}

}  // namespace

void reap(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

TempDir::TempDir() {
  char pattern[] = "/tmp/keln-tunnel-test-XXXXXX";
  // mkdtemp fills in the pattern in place and makes the folder with mode 0700; when it fails,
  // path_ stays empty and the destructor removes nothing.
  if (mkdtemp(pattern)) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

Result<DaemonProcess> DaemonProcess::start(const std::vector<std::string>& arguments,
                                           std::optional<std::filesystem::path> networkNamespace,
                                           std::optional<std::filesystem::path> resolvConf) {
  auto spawned = spawnDaemon(arguments, networkNamespace, resolvConf, false);
  if (!spawned) return errorOf(spawned);
  // An ended child keeps its pid until it is waited for, so the pidfd names this daemon even if it
  // has already exited.
  DaemonProcess daemon(spawned->pid, static_cast<int>(syscall(SYS_pidfd_open, spawned->pid, 0)));
  const bool ready = awaitReady(spawned->out);
  close(spawned->out);
  if (!ready) return fail("keln-tunneld did not become ready");
  return daemon;
}

Result<RefusedStart> DaemonProcess::runRefused(const std::vector<std::string>& arguments,
                                               std::optional<std::filesystem::path> networkNamespace) {
  auto spawned = spawnDaemon(arguments, networkNamespace, std::nullopt, true);
  if (!spawned) return errorOf(spawned);
  // Owned from here, so that a daemon that started after all is stopped with it.
  DaemonProcess daemon(spawned->pid, static_cast<int>(syscall(SYS_pidfd_open, spawned->pid, 0)));
  // A daemon that did start keeps its pipes open, so this then takes the whole limit before the
  // ready line is found below.
  const auto output = readToEnd({spawned->out, spawned->errors}, readyLimit);
  close(spawned->out);
  close(spawned->errors);
  if (output[0].find("ready") != std::string::npos) return fail("keln-tunneld started: " + output[1]);
  // Signal 0 sends nothing: this only waits for the exit and collects its status, as closed pipes
  // alone do not mean an ended process.
  auto status = daemon.signal(0, std::chrono::duration_cast<std::chrono::seconds>(readyLimit));
  if (!status) return errorOf(status);
  return RefusedStart{*status, output[1]};
}

// The source is left with -1 in both fields, so its destructor neither stops the daemon nor closes
// the pidfd.
DaemonProcess::DaemonProcess(DaemonProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidFd_(std::exchange(other.pidFd_, -1)) {}

DaemonProcess::~DaemonProcess() {
  // A test that failed midway still must not leave the daemon (or its tunnel) behind.
  if (pid_ >= 0 && !stop()) {
    // stop timed out, so pid_ is still set and the child not yet reaped.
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
  // The pidfd turns readable when the process ends, which gives waitpid the time limit it lacks.
  // After a timeout pid_ is kept, so that a later call or the destructor can try again.
  if (poll(&exited, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) <= 0) {
    return fail("keln-tunneld did not exit in time");
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A daemon ended by SIGKILL, number 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The socket path must stay at index 1, where tests put a path of their own.
std::vector<std::string> daemonArguments(const std::filesystem::path& dir, const std::string& interfaceName) {
  return {"--socket",    (dir / "socket").string(),
          "--state",     (dir / "managers.json").string(),
          "--interface", interfaceName,
          "--dns",       "none",
          "--userspace"};
}

bool runningAsRoot() { return geteuid() == 0; }

}  // namespace keln::tunnel::testing
