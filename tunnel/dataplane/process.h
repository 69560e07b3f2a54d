#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace keln::tunnel {

// The full path of a system program, looked up only in the system's own folders: the helper
// runs as root and must not run whatever an inherited PATH names first.
Result<std::string> findProgram(std::string_view name);

struct ProgramResult {
  int exitCode = -1;   // -1 when ended by a signal
  std::string output;  // standard output and error together, at most 64 KiB
};

// Runs a program from an argument vector (never a shell), with `input` on its standard input,
// and waits for it at most `timeout`; a program still running then is killed.
Result<ProgramResult> runProgram(const std::vector<std::string>& arguments, std::string_view input = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The same, failing with the program's output unless it exits with status 0.
Status runChecked(const std::vector<std::string>& arguments, std::string_view input = {});

// A long-running child program that gets SIGTERM when the thread that started it ends. Its
// standard output goes to our standard error; its own standard error is discarded.
class ChildProcess {
 public:
  // `environment` entries ("NAME=value") are added to a minimal environment of our own.
  static Result<ChildProcess> spawn(const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& environment = {});
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  int pid() const { return pid_; }
  // Readable once the child has exited.
  int exitFd() const { return pidFd_; }
  bool running() const;
  // SIGTERM, then SIGKILL when it has not ended within `grace`; reaps it.
  void terminate(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  ChildProcess(int pid, int pidFd) : pid_(pid), pidFd_(pidFd) {}
  int pid_ = -1;
  int pidFd_ = -1;
};

}  // namespace keln::tunnel
