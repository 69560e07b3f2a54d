// A stand-in for keln-core, placed where the host looks for the core. It tells the test how the
// host started it, then relays its standard input and output to the test, which plays the core:
// it connects to the Unix socket named by KELN_STANDIN_SOCKET and sends one line,
//   {"argv":[…],"descriptors":{"0":"pipe:[…]",…},"sigpipeIgnored":false}
// then copies its standard input to the socket and the socket to its standard output. The end
// of its input shuts down the socket's sending side; the end of the socket ends the program.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

// Every open descriptor and what it refers to.
nlohmann::json descriptors() {
  nlohmann::json found = nlohmann::json::object();
  DIR* listing = ::opendir("/proc/self/fd");
  if (!listing) return found;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::stoi(name) == ::dirfd(listing)) continue;
    char target[512] = {};
    const auto length = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    found[name] = length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?";
  }
  ::closedir(listing);
  return found;
}

bool sigpipeIgnored() {
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  return current.sa_handler == SIG_IGN;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

int connectTo(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  nlohmann::json hello = {
      {"argv", nlohmann::json::array()}, {"descriptors", descriptors()}, {"sigpipeIgnored", sigpipeIgnored()}};
  for (int i = 0; i < argc; ++i) hello["argv"].push_back(argv[i]);

  const char* path = std::getenv("KELN_STANDIN_SOCKET");
  const int link = path ? connectTo(path) : -1;
  if (link < 0 || !writeAll(link, hello.dump() + "\n")) return 3;

  pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {link, POLLIN, 0}};
  char buffer[65536];
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 4;
    }
    if (watched[0].revents != 0) {
      const auto got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got > 0) {
        if (!writeAll(link, {buffer, static_cast<std::size_t>(got)})) return 5;
      } else if (got == 0 || errno != EINTR) {
        ::shutdown(link, SHUT_WR);  // the host closed our input
        watched[0].fd = -1;
      }
    }
    if (watched[1].revents != 0) {
      const auto got = ::read(link, buffer, sizeof buffer);
      if (got == 0) return 0;
      if (got < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      if (!writeAll(STDOUT_FILENO, {buffer, static_cast<std::size_t>(got)})) return 6;
    }
  }
}
