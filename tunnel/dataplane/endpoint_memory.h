#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tunnel/config/ip_address.h"

namespace keln::tunnel {

// The addresses the endpoints' host names resolved to at the last start with the kill switch.
// While that block holds, the names cannot be resolved again (it stops DNS), yet the tunnel must
// be able to come back; a file (mode 0600) keeps them for a helper that restarts under a block a
// killed one left. They are forgotten, file and all, when the block goes.
class EndpointMemory {
 public:
  // An empty path keeps them in memory only.
  explicit EndpointMemory(std::filesystem::path path) : path_(std::move(path)) {}

  // Reads the file; a missing or damaged one remembers nothing.
  void load();
  // Replaces what is remembered with these names and addresses.
  void remember(std::map<std::string, IpAddress> addresses);
  std::optional<IpAddress> recall(const std::string& host) const;
  void forget();

 private:
  std::filesystem::path path_;
  std::map<std::string, IpAddress> addresses_;
};

}  // namespace keln::tunnel
