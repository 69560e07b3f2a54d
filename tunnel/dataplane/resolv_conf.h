#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "tunnel/config/ip_address.h"

namespace keln::tunnel {

// The system's resolver file, managed by the helper where nothing else routes queries per link:
// while the tunnel is up the file names only the tunnel's servers; what it replaced (a file, or a
// link to another tool's file) is kept aside beside the state, so that a stop, or a helper started
// again after a crash, puts it back. A file someone else wrote meanwhile is theirs and stays.
class ResolvConf {
 public:
  // `kept`: where the replaced file's record lives (mode 0600).
  ResolvConf(std::filesystem::path file, std::filesystem::path kept) : file_(std::move(file)), kept_(std::move(kept)) {}

  Status install(const std::vector<IpAddress>& servers, const std::vector<std::string>& searchDomains);
  // Puts the kept-aside file back if ours is still in place; forgets it either way.
  void restore();
  // The servers of the system's own configuration: the kept-aside one's while ours is in place.
  std::vector<IpAddress> systemServers() const;

  // The text written while the tunnel is up; its first line marks it as ours.
  static std::string text(const std::vector<IpAddress>& servers, const std::vector<std::string>& searchDomains);
  static std::vector<IpAddress> servers(std::string_view text);

 private:
  bool oursInPlace() const;
  std::filesystem::path file_;
  std::filesystem::path kept_;
};

}  // namespace keln::tunnel
