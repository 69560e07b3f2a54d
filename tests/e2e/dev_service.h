#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

namespace keln::testing {

// keln-dev-service as a child process on the ports keln-core-dev is built for, reset to its
// seed data, with its control API at hand.
class DevService {
 public:
  // Starts it (with `extra` options, e.g. a server peer's) and waits for its "ready" line.
  static keln::Result<std::unique_ptr<DevService>> start(const std::vector<std::string>& extra = {});
  explicit DevService(pid_t pid) : pid_(pid) {}
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;
  ~DevService();  // ends it with SIGTERM

  // One control call; the decoded answer, or an error naming the status and body.
  keln::Result<nlohmann::json> control(const std::string& method, const std::string& path,
                                       const nlohmann::json& body = nullptr) const;
  // Like control, but a failure ends the test with its text.
  nlohmann::json must(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) const;

 private:
  pid_t pid_;
};

}  // namespace keln::testing
