/*
 * Listens on a loopback port and hands each accepted connection to a given function. The start
 * function opens the socket and gives it to the constructor, whose thread runs the accept loop
 * until the destructor shuts the socket down. The loop closes the connection once the function
 * returns, so the function must not close it.
 */
#include "tests/core/http/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace keln::testing {

keln::Result<std::unique_ptr<LoopbackListener>> LoopbackListener::start(Serve serve) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return keln::fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays zero, so bind picks a free one and getsockname reports it.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Copied before close, which may overwrite errno.
    const std::string reason = std::strerror(errno);
    ::close(fd);
    return keln::fail("listen: " + reason);
  }
  return std::make_unique<LoopbackListener>(fd, ntohs(address.sin_port), std::move(serve));
}

// The thread is the last member, so run finds the others already built.
LoopbackListener::LoopbackListener(int fd, std::uint16_t port, Serve serve)
    : fd_(fd), port_(port), serve_(std::move(serve)), thread_([this] { run(); }) {}

LoopbackListener::~LoopbackListener() {
  ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
  // Joined before close, so the accept loop cannot touch a descriptor number that was reused.
  thread_.join();
  ::close(fd_);
}

void LoopbackListener::run() {
  for (;;) {
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ++connections_;
    // A peer that stalls must not hold the test up.
    const timeval limit{2, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    serve_(connection);
    ::close(connection);
  }
}

std::string readRequestHead(const std::function<long(char*, int)>& receive) {
  std::string head;
  char buffer[4096];
  // The whole text is searched, so a blank line split between two reads is found.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const long received = receive(buffer, sizeof buffer);
    if (received <= 0) return {};
    head.append(buffer, static_cast<std::size_t>(received));
  }
  return head.substr(0, head.find("\r\n\r\n") + 4);
}

std::string readRequestHead(int connection) {
  return readRequestHead([connection](char* buffer, int size) { return long{::recv(connection, buffer, size, 0)}; });
}

}  // namespace keln::testing
