#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/bridge/line_reader.h"

namespace keln::bench {

// A program started as the host starts keln-core: a pipe on its standard input, a pipe on its
// standard output, its standard error discarded.
class CoreChild {
 public:
  static Result<std::unique_ptr<CoreChild>> start(const std::string& program,
                                                  const std::vector<std::string>& arguments);
  CoreChild(pid_t pid, int input, int output);
  ~CoreChild();  // kills it when it still runs
  CoreChild(const CoreChild&) = delete;
  CoreChild& operator=(const CoreChild&) = delete;

  pid_t pid() const { return pid_; }
  // The next line it wrote, or nothing once it closed its output.
  std::optional<std::string> nextLine() { return lines_.next(); }
  // Writes one line and its LF.
  bool answer(std::string_view line);
  // Closes its standard input, as the host does when it goes. Safe beside `answer`.
  void closeInput();
  // Its exit status (128 + signal when killed), or nothing when it still runs after `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_;
  std::mutex inputMu_;  // guards input_: any thread may answer or close
  int input_;           // our writing end of its standard input
  int output_;          // our reading end of its standard output
  bridge::LineReader lines_;
  std::optional<int> exitStatus_;
};

// Starts `program` with no arguments and waits for it to end; its exit status.
Result<int> runToEnd(const std::string& program);

}  // namespace keln::bench
