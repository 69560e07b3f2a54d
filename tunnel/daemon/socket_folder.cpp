/*
 * Turns a socket path into a folder descriptor and does the later file work relative to it: the
 * lock file, the old socket's removal, the bind and the change of owner. open() must succeed
 * first, since it yields the descriptor the other methods share. The lock is to be taken before
 * listen(), which unlinks an existing socket without asking whether a process still listens on it.
 * Failures come back as error values, and the descriptors are closed by the destructors of the
 * objects that own them.
 */
#include "tunnel/daemon/socket_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tunnel/dataplane/daemon_log.h"

namespace keln::tunnel {
namespace {

constexpr int listenBacklog = 16;

Status makeFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::create_directories(folder.parent_path(), ec); ec) {
    return fail("cannot create " + folder.parent_path().string() + ": " + ec.message());
  }
  // EEXIST passes for a file or a link too; the O_DIRECTORY and O_NOFOLLOW of the open that
  // follows turn those away.
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return systemError("creating " + folder.string());
  return {};
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

Result<SocketFolder> SocketFolder::open(const std::filesystem::path& socketPath) {
  const auto folder = socketPath.parent_path();
  if (socketPath.filename().empty()) return fail("the socket path names no file: " + socketPath.string());
  if (auto made = makeFolder(folder); !made) return errorOf(made);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return systemError("opening the socket folder " + folder.string());
  // Owns the descriptor from here on, so each early return below closes it.
  SocketFolder opened(socketPath, fd);
  struct stat info {};
  if (fstat(fd, &info) != 0) return systemError("checking " + folder.string());
  if (info.st_uid != geteuid()) return fail("the socket folder " + folder.string() + " belongs to another user");
  // Mode 0775 leaves 0020 under this mask and is refused; 0755 leaves 0.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail("the socket folder " + folder.string() + " may be written by others: refused");
  return opened;
}

SocketFolder::SocketFolder(SocketFolder&& other) noexcept
    : socketPath_(std::move(other.socketPath_)), name_(std::move(other.name_)), fd_(std::exchange(other.fd_, -1)) {}

SocketFolder::~SocketFolder() {
  if (fd_ >= 0) close(fd_);
}

Result<InstanceLock> SocketFolder::lock() const {
  const auto name = name_ + ".lock";
  const int fd = openat(fd_, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return systemError("opening the lock " + name);
  InstanceLock held(fd);
  // The lock lives as long as the open file, so closing the descriptor, or the process's death,
  // releases it; the file itself stays behind.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail("another keln-tunneld is running on " + socketPath_.string());
    return systemError("locking " + name);
  }
  // The holder's process id, for whatever must stop it without a service manager (the package's
  // removal): a match by program path fails across mount namespaces.
  const auto pid = std::to_string(getpid()) + "\n";
  // Written only once the lock is held, so a refused helper leaves the holder's id alone. Without
  // the truncation, "99" written over "12345" would leave a second line, "45".
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return systemError("writing the lock " + name);
  }
  return held;
}

Status SocketFolder::clearStaleSocket() const {
  struct stat existing {};
  // A link is examined itself, not its target, so a link to a socket is refused below as well.
  if (fstatat(fd_, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Status() : systemError("checking " + socketPath_.string());
  }
  if (!S_ISSOCK(existing.st_mode)) return fail(socketPath_.string() + " exists and is not a socket");
  if (unlinkat(fd_, name_.c_str(), 0) != 0) return systemError("removing the old socket " + socketPath_.string());
  return {};
}

Result<int> SocketFolder::listen(const AllowedPeer& allowed) const {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Clients connect by the path; the helper binds through its folder's descriptor.
  const auto throughFolder = "/proc/self/fd/" + std::to_string(fd_) + "/" + name_;
  // Both forms must fit with their terminating zero: with Linux's 108 bytes, 107 characters pass
  // and 108 do not.
  if (socketPath_.string().size() >= sizeof address.sun_path || throughFolder.size() >= sizeof address.sun_path) {
    return fail("the socket path is too long");
  }
  std::memcpy(address.sun_path, throughFolder.c_str(), throughFolder.size() + 1);
  if (auto ok = clearStaleSocket(); !ok) return errorOf(ok);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError("socket");
  // bind creates the file with 0777 less the umask: 0117 gives 0660, 0177 gives 0600.
  const bool forGroup = allowed.kind == AllowedPeer::Kind::Group;
  // Born with its final mode: there is no moment in which others could connect. The umask is
  // the process's; this runs at start-up, before anything else creates files.
  const mode_t previous = umask(forGroup ? 0117 : 0177);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  umask(previous);
  if (bound != 0 || ::listen(fd, listenBacklog) != 0) {
    // Built before the close, which may overwrite errno.
    const auto error = systemError("binding " + socketPath_.string());
    ::close(fd);
    return error;
  }
  const uid_t owner = forGroup ? 0 : allowed.uid;
  // A group of -1 leaves the file's group as it is.
  const gid_t group = forGroup ? allowed.gid : static_cast<gid_t>(-1);
  // Goes by name because fchown on the socket's descriptor would not change the file in the
  // folder.
  if (fchownat(fd_, name_.c_str(), owner, group, AT_SYMLINK_NOFOLLOW) != 0) {
    const auto error = systemError("setting the owner of " + socketPath_.string());
    ::close(fd);
    removeSocket();
    return error;
  }
  return fd;
}

void SocketFolder::removeSocket() const { unlinkat(fd_, name_.c_str(), 0); }

}  // namespace keln::tunnel
