#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "core/base/signal.h"
#include "core/base/thread.h"
#include "core/bridge/line_reader.h"
#include "core/bridge/protocol.h"

namespace keln::bridge {

// Turns a call's `result` member (absent, or any JSON value) into the caller's value.
using ResultDecoder = std::function<keln::Status(const std::optional<nlohmann::json>& result)>;

inline constexpr std::string_view timeoutText = "Native macOS operation timed out. Please try again.";
inline constexpr std::string_view closedText = "EOF";

// The request channel to the host: one JSON line per request on `outputFd`, one answer line per
// request on `inputFd`, paired by identifier, answered in any order.
class Bridge {
 public:
  struct Options {
    int inputFd = 0;
    int outputFd = 1;
    std::chrono::milliseconds timeout = std::chrono::seconds(200);
    std::size_t maxLineBytes = LineReader::defaultMaxBytes;
  };

  explicit Bridge(Options options);  // starts the reader
  ~Bridge();                         // stops and joins the reader
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Sends one request and waits for its answer, the end of the channel or the timeout.
  // `params` null means none. Safe from any number of threads.
  keln::Status call(Method method, const nlohmann::json& params = nullptr, const ResultDecoder& decode = {});

  // Raised once the host has gone (end of input, or a line that ends the channel).
  const Signal& closed() const { return closed_; }

 private:
  struct Slot {
    std::condition_variable ready;
    std::optional<Answer> answer;
  };

  keln::Status writeLine(const std::string& line);
  void readLoop();
  void deliver(Answer answer);

  Options options_;
  std::mutex mu_;  // guards pending_, closedFlag_ and the writing of lines
  std::atomic<std::uint64_t> seq_{0};
  std::map<std::uint64_t, std::shared_ptr<Slot>> pending_;
  bool closedFlag_ = false;
  Signal closed_;
  LineReader reader_;
  Thread readerThread_;
};

}  // namespace keln::bridge
