/*
 * Starts programs without a shell and either collects their output under a deadline (runProgram,
 * runChecked) or keeps them running as a ChildProcess. Both ways resolve the program to a full
 * path, build an ExecPlan before the fork, and go through forkChild into execChild, which sets up
 * the standard streams and executes. A one-shot run is pumped over two pipes and then reaped by
 * pid; a long-running child is watched and signalled through a pidfd and reaped in terminate,
 * which the destructor also calls.
 */
#include "tunnel/dataplane/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace keln::tunnel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t maxOutputBytes = 64 * 1024;
constexpr std::array systemFolders{"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// A pidfd stays bound to one process, so a signal sent through it cannot reach another that was
// given the same number later.
int openPidFd(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

struct Fd {
  int value = -1;
  Fd() = default;
  explicit Fd(int v) : value(v) {}
  Fd(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (value >= 0) close(value);
    value = -1;
  }
};

// Everything the child needs, prepared before fork: after it only async-signal-safe calls.
struct ExecPlan {
  std::vector<std::string> argumentStore;
  std::vector<std::string> environmentStore;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // argv and envp point into the two stores, so these must be complete before the pointers are
  // taken: growing a vector moves its strings. The plan must also outlive the fork and not be
  // copied, as a copy would point into the original.
  ExecPlan(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
      : argumentStore(arguments), environmentStore{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"} {
    environmentStore.insert(environmentStore.end(), environment.begin(), environment.end());
    for (auto& a : argumentStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environmentStore) envp.push_back(e.data());
    // execve finds the end of both arrays by a null pointer.
    envp.push_back(nullptr);
  }
};

struct ChildStreams {
  int input = -1;  // -1: /dev/null
  int output = -1;
  int errors = -1;
};

// In the child: the standard streams as given, nothing else open.
[[noreturn]] void execChild(const ExecPlan& plan, ChildStreams streams, bool dieWithParent) {
  // The signal is tied to the parent thread that forked, not to the parent process as a whole.
  if (dieWithParent) prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int null = open("/dev/null", O_RDWR);
  dup2(streams.input >= 0 ? streams.input : null, 0);
  // Output goes before errors because spawn passes descriptor 2 as the output: it must be
  // duplicated to 1 before 2 itself is replaced by /dev/null.
  dup2(streams.output >= 0 ? streams.output : null, 1);
  dup2(streams.errors >= 0 ? streams.errors : null, 2);
  // Comes after the duplications, since it closes the originals and the /dev/null descriptor; 0 to
  // 2 stay.
  syscall(SYS_close_range, 3, ~0U, 0);
  // A signal mask survives both fork and execve, so a SIGTERM blocked in the parent would stay
  // blocked in the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  // Reached when execve failed. _exit skips the exit handlers and stdio buffers inherited from the
  // parent; 127 is the shell's status for a command not found.
  _exit(127);
}

Result<int> forkChild(const ExecPlan& plan, ChildStreams streams, bool dieWithParent) {
  const pid_t pid = fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) execChild(plan, streams, dieWithParent);
  return pid;
}

int waitExit(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A name that is not found comes back unchanged; callers notice this by the missing leading slash.
std::vector<std::string> withFullPath(std::vector<std::string> arguments) {
  if (!arguments.empty() && !arguments[0].starts_with('/')) {
    if (auto path = findProgram(arguments[0])) arguments[0] = *path;
  }
  return arguments;
}

// Feeds `input` and collects the output until both pipes are done or the deadline passes.
bool pumpPipes(Fd& in, Fd& out, std::string_view input, std::string& output, Clock::time_point deadline) {
  std::size_t written = 0;
  // Closing our end gives the child end of file; a program that reads its input to the end would
  // otherwise wait until the deadline.
  if (input.empty()) in.reset();
  while (out.value >= 0) {
    std::array<pollfd, 2> fds{pollfd{out.value, POLLIN, 0}, pollfd{in.value, POLLOUT, 0}};
    // Rounded up, so 0.3 ms left polls for 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int ready = poll(fds.data(), in.value >= 0 ? 2 : 1, static_cast<int>(left));
    // After an interrupted poll the revents are still zero, so both branches below are skipped and
    // the remaining time is worked out again.
    if (ready < 0 && errno != EINTR) return false;
    if (in.value >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(in.value, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A child that stopped reading is no failure: the rest of the input is dropped and its
      // output is still collected.
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written == input.size()) in.reset();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[4096];
      const ssize_t n = read(out.value, chunk, sizeof chunk);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) out.reset();
      // Past the limit the data is read and thrown away, so the child does not block on a full
      // pipe.
      if (n > 0 && output.size() < maxOutputBytes) output.append(chunk, static_cast<std::size_t>(n));
    }
  }
  return true;
}

}  // namespace

Result<std::string> findProgram(std::string_view name) {
  for (const auto* folder : systemFolders) {
    const auto candidate = std::filesystem::path(folder) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return fail(std::string(name) + " is not installed");
}

Result<ProgramResult> runProgram(const std::vector<std::string>& arguments, std::string_view input,
                                 std::chrono::milliseconds timeout) {
  if (arguments.empty()) return fail("no program to run");
  const ExecPlan plan(withFullPath(arguments), {});
  if (!plan.argumentStore[0].starts_with('/')) return fail(arguments[0] + " is not installed");
  int inPipe[2];
  int outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  // Wrapped right after each pipe2, so the early returns below close what is already open.
  Fd inRead(inPipe[0]), inWrite(inPipe[1]);
  if (pipe2(outPipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  auto pid = forkChild(plan, ChildStreams{inRead.value, outWrite.value, outWrite.value}, false);
  if (!pid) return errorOf(pid);
  // The parent's copies of the child's ends must go: while outWrite is open here, the output never
  // reaches its end and the run would last until the timeout.
  inRead.reset();
  outWrite.reset();
  // A blocking write of more than the pipe has room for would hold up the loop beyond its
  // deadline.
  fcntl(inWrite.value, F_SETFL, O_NONBLOCK);
  ProgramResult result;
  if (!pumpPipes(inWrite, outRead, input, result.output, Clock::now() + timeout)) {
    kill(*pid, SIGKILL);
    waitExit(*pid);
    return fail(arguments[0] + " did not finish within " + std::to_string(timeout.count()) + " ms");
  }
  result.exitCode = waitExit(*pid);
  return result;
}

Status runChecked(const std::vector<std::string>& arguments, std::string_view input) {
  auto result = runProgram(arguments, input);
  if (!result) return errorOf(result);
  // The message names the program and its first argument, as in "ip route failed: ...", followed
  // by the trimmed output.
  if (result->exitCode != 0) {
    auto output = result->output;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return fail(arguments[0] + " " + (arguments.size() > 1 ? arguments[1] : "") + " failed: " + output);
  }
  return {};
}

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& environment) {
  if (arguments.empty()) return fail("no program to run");
  const ExecPlan plan(withFullPath(arguments), environment);
  if (!plan.argumentStore[0].starts_with('/')) return fail(arguments[0] + " is not installed");
  // Its log goes to ours; its standard error only ever carries a banner.
  auto pid = forkChild(plan, ChildStreams{-1, STDERR_FILENO, -1}, true);
  if (!pid) return errorOf(pid);
  // The pid cannot have been reused yet: a child that already ended keeps its number until it is
  // reaped.
  const int pidFd = openPidFd(*pid);
  if (pidFd < 0) {
    kill(*pid, SIGKILL);
    waitExit(*pid);
    return fail(std::string("pidfd_open: ") + std::strerror(errno));
  }
  return ChildProcess(*pid, pidFd);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidFd_(std::exchange(other.pidFd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first, which can block for the grace period, 3 s by default.
    terminate();
    pid_ = std::exchange(other.pid_, -1);
    pidFd_ = std::exchange(other.pidFd_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { terminate(); }

bool ChildProcess::running() const {
  if (pidFd_ < 0) return false;
  pollfd exited{pidFd_, POLLIN, 0};
  // A pidfd becomes readable when its process ends, so zero ready descriptors means still running.
  // This does not reap the child.
  return poll(&exited, 1, 0) == 0;
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ < 0) return;
  if (running()) {
    syscall(SYS_pidfd_send_signal, pidFd_, SIGTERM, nullptr, 0);
    pollfd exited{pidFd_, POLLIN, 0};
    if (poll(&exited, 1, static_cast<int>(grace.count())) == 0)
      syscall(SYS_pidfd_send_signal, pidFd_, SIGKILL, nullptr, 0);
  }
  // Reaps the child even if it had already ended by itself, so no zombie remains. The fields are
  // then cleared, which makes a second call, or the destructor after it, do nothing.
  waitExit(pid_);
  close(pidFd_);
  pid_ = -1;
  pidFd_ = -1;
}

}  // namespace keln::tunnel
