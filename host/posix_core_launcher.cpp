#include "host/posix_core_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "host/request_reader.h"
#include "host/unique_fd.h"

extern char** environ;

namespace keln::host {
namespace {

constexpr std::size_t readChunkBytes = 64 * 1024;

SystemError posixError(int code) { return {"posix", code, std::strerror(code)}; }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A close-on-exec descriptor above the three standard ones, so that placing it on one of them in
// the child is always a real copy (which clears close-on-exec).
SystemResult<UniqueFd> aboveStandardDescriptors(int fd) {
  UniqueFd original(fd);
  if (fd > STDERR_FILENO) return original;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(posixError(errno));
  return UniqueFd(moved);
}

SystemResult<Pipe> makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(posixError(errno));
  auto read = aboveStandardDescriptors(ends[0]);
  auto write = aboveStandardDescriptors(ends[1]);
  if (!read) return std::unexpected(read.error());
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

class SpawnFileActions {
 public:
  SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The running child. The reader thread owns the read end of its output; the waiter thread
// reaps it. A pid is only signalled while the child has not been reaped, so a signal can never
// reach another process that got the same number later.
class PosixCore final : public CoreProcess {
 public:
  PosixCore(pid_t pid, UniqueFd input, UniqueFd output, CoreEvents events, std::chrono::milliseconds exitGrace)
      : pid_(pid), input_(std::move(input)), events_(std::move(events)), exitGrace_(exitGrace) {
    waiter_ = std::jthread([this] { waitForExit(); });
    reader_ = std::jthread([this, output = std::move(output)]() mutable { readOutput(std::move(output)); });
  }

  // Lets go of the core: it reads the end of its input and is asked to end, then killed if it
  // is still there after the grace period; both threads are joined.
  ~PosixCore() override {
    closeInput();
    {
      std::unique_lock lock(mu_);
      if (!reaped_) {
        ::kill(pid_, SIGTERM);
        if (!ended_.wait_for(lock, exitGrace_, [this] { return reaped_; })) ::kill(pid_, SIGKILL);
      }
    }
    waiter_.join();
    reader_.join();
  }

  bool write(std::string_view bytes) override {
    if (!input_) return false;
    while (!bytes.empty()) {
      const auto written = ::write(input_.get(), bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

  void closeInput() override { input_.reset(); }

  void terminate() override {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(pid_, SIGTERM);
  }

 private:
  // The core's requests, until its output ends or it writes more than the reader may hold.
  void readOutput(UniqueFd output) {
    RequestReader reader;
    std::string chunk(readChunkBytes, '\0');
    for (;;) {
      const auto got = ::read(output.get(), chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      if (!reader.append(std::string_view(chunk.data(), static_cast<std::size_t>(got)), events_.request)) {
        terminate();
        return;
      }
    }
  }

  void waitForExit() {
    siginfo_t info{};
    // Waits without reaping, so that terminate() can still signal the child until it is reaped.
    while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(mu_);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    ended_.notify_all();
    if (events_.exited) events_.exited();
  }

  const pid_t pid_;
  UniqueFd input_;  // main thread only
  CoreEvents events_;
  const std::chrono::milliseconds exitGrace_;
  std::mutex mu_;
  std::condition_variable ended_;
  bool reaped_ = false;
  std::jthread waiter_;
  std::jthread reader_;
};

}  // namespace

SystemResult<std::unique_ptr<CoreProcess>> PosixCoreLauncher::launch(const std::filesystem::path& executable,
                                                                     CoreEvents events) {
  auto input = makePipe();
  if (!input) return std::unexpected(input.error());
  auto output = makePipe();
  if (!output) return std::unexpected(output.error());

  SpawnFileActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), input->read.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), output->write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  // The core starts with the default signal dispositions and nothing blocked, whatever the host
  // ignores or blocks itself.
  SpawnAttributes attributes;
  sigset_t none;
  sigset_t pipeSignal;
  sigemptyset(&none);
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::posix_spawnattr_setsigmask(attributes.get(), &none);
  ::posix_spawnattr_setsigdefault(attributes.get(), &pipeSignal);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string path = executable.string();
  std::vector<std::string> arguments = options_.arguments;
  std::vector<char*> argv{path.data()};
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int error = ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), environ)) {
    return std::unexpected(posixError(error));
  }
  // The core's own ends: from now on only the core holds them, so each side sees the other's end.
  input->read.reset();
  output->write.reset();
  return std::make_unique<PosixCore>(pid, std::move(input->write), std::move(output->read), std::move(events),
                                     options_.exitGrace);
}

}  // namespace keln::host
