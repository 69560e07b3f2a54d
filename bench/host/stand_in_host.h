#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/host/core_child.h"
#include "core/base/error.h"

namespace keln::bench {

// The host's side of the bridge as a healthy host with a working tunnel plays it: every
// request is answered at once, the stored record lives in memory, and a started tunnel
// reports fresh handshakes and growing traffic from its second status poll on.
class StandInHost {
 public:
  explicit StandInHost(nlohmann::json languages = nlohmann::json::array({"en-US"}));

  // The answer line for one request line; nothing for a line that is not a request.
  std::optional<std::string> respond(std::string_view requestLine);
  // Answers start-up's requests; the page's URL once "ready" has come and been answered.
  Result<std::string> startUp(CoreChild& core);
  // Answers every request until the core closes its output or "quit" has been answered.
  void serve(CoreChild& core);

  // How many requests of each method came.
  std::map<std::string, std::uint64_t> counts() const;
  // The URL of the "ready" request; empty before it.
  std::string url() const;

 private:
  nlohmann::json answerLocked(const std::string& method, const nlohmann::json& params);
  nlohmann::json tunnelStatusLocked();

  const nlohmann::json languages_;
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t> counts_;
  std::string storedBlob_;  // base64, as the core saved it
  std::string url_;
  bool running_ = false;
  std::string location_;
  bool killSwitch_ = false;
  std::chrono::system_clock::time_point started_;
  int pollsSinceStart_ = 0;
};

}  // namespace keln::bench
