/*
 * Runs the program as a child process and lets a test talk to it through two pipes. Events go to
 * its standard input; a reader thread splits its standard error into lines, parses each as JSON
 * and appends it to a list. That list is shared with the test's thread under one mutex, and a
 * condition variable wakes those waiting for an effect. The exit status is collected once and
 * remembered, and destruction ends the child before joining the reader.
 */
#include "tests/host/support/keln_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

extern char** environ;

namespace keln::testing {

keln::Result<std::unique_ptr<KelnRun>> KelnRun::start(const std::filesystem::path& program,
                                                      const std::filesystem::path& stateFolder,
                                                      std::vector<std::string> extra) {
  int input[2];
  int effects[2];
  // Close-on-exec keeps the pipe ends out of the child, apart from the copies that dup2 makes as
  // its descriptors 0 and 2. If the child inherited the writing end of its own input, it would
  // never see that input end.
  if (::pipe2(input, O_CLOEXEC) != 0) return fail("pipe");
  if (::pipe2(effects, O_CLOEXEC) != 0) return fail("pipe");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, effects[1], STDERR_FILENO);
  // The argument array holds bare pointers into these strings, so they must stay alive and
  // unchanged until the spawn returns.
  std::string path = program.string();
  std::string option = "--simulate";
  std::string folder = stateFolder.string();
  std::vector<char*> argv = {path.data(), option.data(), folder.data()};
  for (auto& argument : extra) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(effects[1]);
  if (error != 0) {
    ::close(input[1]);
    ::close(effects[0]);
    return fail("cannot start " + path);
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<KelnRun>(new KelnRun(pid, input[1], effects[0]));
}

KelnRun::KelnRun(pid_t pid, int input, int effects) : pid_(pid), input_(input) {
  reader_ = std::thread([this, effects] { readEffects(effects); });
}

KelnRun::~KelnRun() {
  endInput();
  // A known status means the child has been reaped and its number may belong to another process,
  // so no signal is sent then. The wait of 1 ms usually amounts to two looks about 5 ms apart.
  if (!exitStatus_ && !waitExit(std::chrono::milliseconds(1))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The reader stops when the pipe ends, which needs every writing end closed; joining before the
  // child has ended could block for good.
  reader_.join();
}

bool KelnRun::event(std::string_view name) {
  if (input_ < 0) return false;
  const std::string line = std::string(name) + "\n";
  return ::write(input_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

void KelnRun::endInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void KelnRun::readEffects(int fd) {
  // Holds a line that is still incomplete between reads. If one read brings a whole line and half
  // of the next, the first becomes an effect and the half waits for its remainder.
  std::string pending;
  char buffer[4096];
  for (;;) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      // With exceptions turned off, a line that is not JSON gives a discarded value; it is kept as
      // an effect with its text, so a test can see it.
      auto effect = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
      if (effect.is_discarded()) effect = {{"effect", "not json"}, {"text", pending.substr(0, end)}};
      // Only now may the line go, since the fallback above still reads its text.
      pending.erase(0, end + 1);
      std::lock_guard lock(mu_);
      effects_.push_back(std::move(effect));
      changed_.notify_all();
    }
  }
  ::close(fd);
}

std::vector<KelnRun::Effect> KelnRun::effects() const {
  std::lock_guard lock(mu_);
  return effects_;
}

std::size_t KelnRun::count() const {
  std::lock_guard lock(mu_);
  return effects_.size();
}

std::optional<KelnRun::Effect> KelnRun::waitFor(const std::function<bool(const Effect&)>& matches, std::size_t from,
                                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<Effect> found;
  // The predicate runs with the mutex held, so `matches` must not call effects() or count(), which
  // would lock it again. Each wake-up searches from `from` anew, and effects that arrived before
  // the call are found without waiting.
  changed_.wait_for(lock, timeout, [&] {
    for (auto i = from; i < effects_.size(); ++i) {
      if (matches(effects_[i])) {
        found = effects_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<KelnRun::Effect> KelnRun::waitFor(std::string_view kind, std::size_t from,
                                                std::chrono::milliseconds timeout) const {
  return waitFor([kind](const Effect& effect) { return isEffect(effect, kind); }, from, timeout);
}

std::optional<int> KelnRun::waitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls must answer from the stored status.
  if (exitStatus_) return exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit with code 3 gives 3; an end by SIGKILL, signal 9, gives -9.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return exitStatus_;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  // With an error code, a /proc that can't be opened gives an empty range and so an empty result.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // it has ended meanwhile
    // "PID (COMMAND) STATE PPID ...": the command may hold anything but ends at the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    // For "12 (a) b) S 7" the rest after the last parenthesis is " S 7", so the state is S and the
    // parent 7.
    if (rest >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

}  // namespace keln::testing
