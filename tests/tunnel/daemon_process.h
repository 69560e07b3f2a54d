#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "tests/support/eventually.h"

namespace keln::tunnel::testing {

// Waits for the child `pid` to end, through interruptions.
void reap(int pid);

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct RefusedStart {
  int exitStatus = -1;
  std::string errors;  // its standard error
};

// keln-tunneld as a child process in a network namespace: a named one (a path under
// /run/netns) or, without it, a new one of its own that ends with it.
class DaemonProcess {
 public:
  // With `resolvConf`, the daemon sees that file as /etc/resolv.conf (in a mount namespace of its
  // own), so that its names resolve through the test's DNS server.
  static Result<DaemonProcess> start(const std::vector<std::string>& arguments,
                                     std::optional<std::filesystem::path> networkNamespace = std::nullopt,
                                     std::optional<std::filesystem::path> resolvConf = std::nullopt);
  // keln-tunneld expected to refuse to start, run to its end. An error when it became ready
  // instead (it is then stopped) or did not end in time.
  static Result<RefusedStart> runRefused(const std::vector<std::string>& arguments,
                                         std::optional<std::filesystem::path> networkNamespace = std::nullopt);
  DaemonProcess(DaemonProcess&& other) noexcept;
  DaemonProcess& operator=(DaemonProcess&&) = delete;
  ~DaemonProcess();

  int pid() const { return pid_; }
  // SIGTERM, then waits at most `limit`; the exit status, or an error when it did not end.
  Result<int> stop(std::chrono::seconds limit = keln::testing::patience);
  // The same with any signal; a signal that ends it gives 128 + its number.
  Result<int> signal(int number, std::chrono::seconds limit = keln::testing::patience);

 private:
  DaemonProcess(int pid, int pidFd) : pid_(pid), pidFd_(pidFd) {}
  int pid_ = -1;
  int pidFd_ = -1;
};

// The standard options of a test daemon in `dir`.
std::vector<std::string> daemonArguments(const std::filesystem::path& dir, const std::string& interfaceName);

bool runningAsRoot();

}  // namespace keln::tunnel::testing
