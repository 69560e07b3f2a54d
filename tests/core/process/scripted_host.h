#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bridge/line_reader.h"
#include "tests/support/eventually.h"

namespace keln::testing {

// Runs the real keln-core with pipes on its standard input and output, as the host does, and
// lets a test read its requests and write the answers.
class ScriptedHost {
 public:
  explicit ScriptedHost(std::vector<std::string> arguments = {"--native-stdio"});
  ~ScriptedHost();  // kills the core if it still runs

  // The next request line, or nothing when the core closed its output.
  std::optional<std::string> nextLine();
  nlohmann::json nextRequest();
  void answer(std::string_view line);
  void answer(std::uint64_t id, const nlohmann::json& result = nullptr);
  // Closes the core's standard input, as the host does when it exits.
  void closeInput();
  // The exit status, or nothing when the core still runs after `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = patience);

  // Answers "languages", then "load" with the stored blob (nothing stored by default), and
  // returns the "ready" URL.
  std::string startUp(const nlohmann::json& languages = {"en-US"}, std::string_view storedBlob = "");

 private:
  pid_t pid_ = -1;
  // A helper thread may still answer while the test closes the input: the lock keeps a write
  // from reaching a descriptor number the close has freed for something else.
  std::mutex inputMu_;
  int input_ = -1;   // the core's standard input, our writing end; under inputMu_
  int output_ = -1;  // the core's standard output, our reading end
  std::unique_ptr<bridge::LineReader> lines_;
  std::optional<int> exitStatus_;
};

}  // namespace keln::testing
