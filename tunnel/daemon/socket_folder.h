#pragma once

#include <filesystem>
#include <string>

#include "core/base/error.h"
#include "tunnel/daemon/options.h"

namespace keln::tunnel {

// Held while a helper runs: a second helper on the same socket refuses to start rather than
// take the socket and clean up what the first one runs.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

 private:
  int fd_;
};

// The folder of the socket, opened once and checked to be this user's (root's) own and writable
// by nobody else. Everything after goes through its descriptor, so no other user can swap the
// socket, or a link in its place, between a check and a use.
class SocketFolder {
 public:
  // Creates the folder (mode 0755) when it is missing; refuses one that belongs to another user
  // or that others may write to.
  static Result<SocketFolder> open(const std::filesystem::path& socketPath);
  SocketFolder(SocketFolder&& other) noexcept;
  SocketFolder& operator=(SocketFolder&&) = delete;
  ~SocketFolder();

  // Fails while another helper holds the lock of this socket (a file beside it, mode 0600).
  Result<InstanceLock> lock() const;
  // A listening socket, born with its final mode (0600 for a user, 0660 for a group) and then
  // given to the allowed user or group. A socket left by an earlier run is replaced (the lock
  // says no helper listens on it); any other file is not.
  Result<int> listen(const AllowedPeer& allowed) const;
  void removeSocket() const;
  const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  SocketFolder(std::filesystem::path socketPath, int fd)
      : socketPath_(std::move(socketPath)), name_(socketPath_.filename().string()), fd_(fd) {}
  Status clearStaleSocket() const;

  std::filesystem::path socketPath_;
  std::string name_;
  int fd_;
};

}  // namespace keln::tunnel
