#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/bridge/protocol.h"
#include "host/platform/system_error.h"

namespace keln::host {

// The running keln-core, as the host holds it: the child process and the writing end of the
// pipe on its standard input. The host keeps no copy of the core's own ends of the pipes.
class CoreProcess {
 public:
  virtual ~CoreProcess() = default;

  // Writes `bytes` to the core's standard input in one go; false when that input is closed or
  // the core cannot take it any more.
  virtual bool write(std::string_view bytes) = 0;
  // Closes the core's standard input: the core reads its end.
  virtual void closeInput() = 0;
  // Asks the core to end (SIGTERM); nothing once it has ended.
  virtual void terminate() = 0;
};

// What a running core reports; both are called on threads of their own, never on the main one.
struct CoreEvents {
  // Each request the core wrote, in the order written.
  std::function<void(bridge::Request)> request;
  // The core has ended, for whatever reason; called once.
  std::function<void()> exited;
};

// Starts keln-core.
class CoreLauncher {
 public:
  virtual ~CoreLauncher() = default;

  // Starts `executable` with the edition's arguments ("--native-stdio" alone on the Mac), a pipe
  // on its standard input, a pipe on its standard output and its standard error on the null
  // device, and reads its requests until its output ends. Fails when it does not start.
  virtual SystemResult<std::unique_ptr<CoreProcess>> launch(const std::filesystem::path& executable,
                                                            CoreEvents events) = 0;
};

}  // namespace keln::host
