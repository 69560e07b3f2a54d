/*
 * Runs a child process with pipes on its standard input and output, exchanges lines with it and
 * collects its exit status. CoreChild::start spawns through SpawnSettings and hands the pid and
 * the parent's two pipe ends to a CoreChild, which owns them from then on. closeInput gives the
 * child its end of input, waitExit then reaps it and remembers the status, and the destructor
 * kills and reaps a child not yet reaped. runToEnd spawns without pipes and blocks until the
 * program ends.
 */
#include "bench/host/core_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace keln::bench {
namespace {

int exitStatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Spawn settings that leave the parent's blocked and ignored signals behind: the stand-in host
// blocks its stop signals and the child must start as the real host would start it.
class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawnattr_init(&attributes_);
    posix_spawn_file_actions_init(&actions_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    // Without these flags posix_spawn ignores the mask and the default set filled in above.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }

  Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must stay unchanged until posix_spawn
    // returns.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (const int failed = posix_spawn(&pid, program.c_str(), &actions_, &attributes_, argv.data(), environ)) {
      return fail(program + ": " + std::strerror(failed));
    }
    return pid;
  }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Result<std::unique_ptr<CoreChild>> CoreChild::start(const std::string& program,
                                                    const std::vector<std::string>& arguments) {
  int toChild[2];
  int fromChild[2];
  // O_CLOEXEC keeps the parent's ends out of the child. A child holding the writing end of its own
  // input would never see that input end. The dup2 copies made below do not carry the flag.
  if (pipe2(toChild, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  SpawnSettings settings;
  posix_spawn_file_actions_adddup2(settings.actions(), toChild[0], 0);
  posix_spawn_file_actions_adddup2(settings.actions(), fromChild[1], 1);
  posix_spawn_file_actions_addopen(settings.actions(), 2, "/dev/null", O_WRONLY, 0);
  // After the spawn the parent drops its copies of the child's ends, on failure too. While it held
  // fromChild[1], reading the child's output would not end when the child exits.
  auto pid = settings.spawn(program, arguments);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (!pid) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return std::unexpected(pid.error());
  }
  return std::make_unique<CoreChild>(*pid, toChild[1], fromChild[0]);
}

CoreChild::CoreChild(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output), lines_(output) {}

CoreChild::~CoreChild() {
  // A set exitStatus_ means the process is already reaped, and its pid may by then belong to
  // another process.
  if (!exitStatus_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeInput();
  ::close(output_);
}

bool CoreChild::answer(std::string_view line) {
  // Held for the whole line, so lines from two threads cannot mix and closeInput cannot close the
  // descriptor between partial writes.
  std::lock_guard lock(inputMu_);
  if (input_ < 0) return false;
  std::string bytes(line);
  bytes += '\n';
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto written = ::write(input_, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void CoreChild::closeInput() {
  std::lock_guard lock(inputMu_);
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::optional<int> CoreChild::waitExit(std::chrono::milliseconds timeout) {
  if (exitStatus_) return exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // A successful waitpid reaps the child, so the status is kept for later calls. The check comes
    // before the deadline test, so even a zero timeout looks once.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exitStatus_ = exitStatusOf(status);
      return exitStatus_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Result<int> runToEnd(const std::string& program) {
  SpawnSettings settings;
  auto pid = settings.spawn(program, {});
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::string("waitpid: ") + std::strerror(errno));
  }
  return exitStatusOf(status);
}

}  // namespace keln::bench
