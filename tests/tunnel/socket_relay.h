#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.h"

namespace keln::tunnel::testing {

// Stands between Keln and keln-tunneld on a socket of its own and passes every connection's bytes
// both ways, so that a test can keep back the helper's answer to a request it has taken and end
// the helper right then. A connection whose other side ends is closed on both sides, as the
// helper's own would be; new connections reach whatever helper listens at that time.
class SocketRelay {
 public:
  static Result<std::unique_ptr<SocketRelay>> start(std::filesystem::path listenPath, std::filesystem::path upstream);
  ~SocketRelay();
  SocketRelay(const SocketRelay&) = delete;
  SocketRelay& operator=(const SocketRelay&) = delete;

  const std::filesystem::path& path() const { return listenPath_; }
  // Everything the helper sends on the connection of the next request with this method, from
  // then on, is kept back (and lost when the connection closes).
  void holdAnswersAfter(std::string method);
  // Waits until the helper has answered such a request: it has taken it and acted on it.
  bool waitHeldAnswer(std::chrono::milliseconds timeout);

 private:
  struct Pair {
    int down = -1;  // Keln's side
    int up = -1;    // the helper's side
    std::string requestLine;
    bool holding = false;
  };

  SocketRelay(std::filesystem::path listenPath, std::filesystem::path upstream, int listenFd, int wakeFd);
  void run();
  void accept();
  bool fromKeln(Pair& pair);
  bool fromHelper(Pair& pair);
  bool holdsAfter(const std::string& line);

  std::filesystem::path listenPath_;
  std::filesystem::path upstream_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::vector<Pair> pairs_;  // the relay's thread only
  std::mutex mu_;
  std::condition_variable changed_;
  std::string holdMethod_;
  int heldAnswers_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace keln::tunnel::testing
