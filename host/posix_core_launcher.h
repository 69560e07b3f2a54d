#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "host/core_process.h"
#include "host/edition.h"

namespace keln::host {

// Starts the core as a child process with posix_spawn. A thread reads its output and another
// waits for its end. The pipes are created close-on-exec and the child gets exactly its three
// standard descriptors, so no other process ever holds an end of them.
//
// The process's SIGPIPE must be ignored (the host's main does so): a write to a core that has
// gone then fails instead of ending the host.
class PosixCoreLauncher final : public CoreLauncher {
 public:
  struct Options {
    // When the host lets go of a core that is still running, it waits this long after asking
    // it to end before it kills it.
    std::chrono::milliseconds exitGrace = std::chrono::seconds(2);
    // What the core is started with, after its path.
    std::vector<std::string> arguments = coreArguments(Edition::Mac);
  };

  PosixCoreLauncher() = default;
  explicit PosixCoreLauncher(Options options) : options_(std::move(options)) {}

  SystemResult<std::unique_ptr<CoreProcess>> launch(const std::filesystem::path& executable,
                                                    CoreEvents events) override;

 private:
  Options options_;
};

}  // namespace keln::host
