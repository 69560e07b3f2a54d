#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "tunnel/config/ip_address.h"
#include "tunnel/dataplane/resolv_conf.h"

namespace keln::tunnel {

enum class DnsMode {
  Automatic,   // systemd-resolved when it runs and serves this network namespace; else the file
  Resolved,    // always through systemd-resolved
  Resolvconf,  // always through resolvconf, with its servers exclusive
  File,        // always through the resolver file (see ResolvConf)
  None,        // never touch name resolution
};

struct DnsSettings {
  DnsMode mode = DnsMode::Automatic;
  std::string interfaceName;
  std::filesystem::path resolvConf = "/etc/resolv.conf";
  std::filesystem::path kept;  // the replaced file's record; empty: the file is never managed
  // The programs; empty: looked for among the system's.
  std::filesystem::path resolvectl{};
  std::filesystem::path resolvconf{};
  // systemd-resolved's own list of the servers it asks (the resolver file names its stub).
  std::filesystem::path resolvedServers = "/run/systemd/resolve/resolv.conf";
};

enum class DnsOutcome { Applied, LeftUnchanged };

// Makes the tunnel's servers the only ones asked while it is up, and takes back only what it set.
// Automatic: systemd-resolved where it serves this namespace (per-link servers and the catch-all
// routing domain); else resolvconf where it is installed and takes exclusive servers (-x); else
// the resolver file itself (see ResolvConf).
class Dns {
 public:
  explicit Dns(DnsSettings settings) : settings_(std::move(settings)), file_(settings_.resolvConf, settings_.kept) {}

  Result<DnsOutcome> apply(const std::vector<IpAddress>& servers, const std::vector<std::string>& searchDomains);
  Status applyResolved(const std::vector<IpAddress>& servers, const std::vector<std::string>& searchDomains);
  // What apply set; what is not set is not an error.
  void revert();
  // What a run that ended without reverting left: the kept-aside file goes back.
  void removeLeftovers();
  // The resolvers the system had before the tunnel's: where the endpoints' names are looked up.
  // With systemd-resolved, the servers it asks itself, not its stub on loopback, which the block
  // would leave unable to ask them.
  std::vector<IpAddress> systemServers() const;

 private:
  enum class Backend { None, Resolved, Resolvconf, File };
  bool useResolved() const;
  bool useFile() const;
  std::string resolvectlProgram() const;
  std::optional<std::string> resolvconfProgram() const;
  // Whether resolvconf took the servers, as the only ones; an error only in Resolvconf mode.
  Result<bool> applyResolvconf(const std::vector<IpAddress>& servers, const std::vector<std::string>& searchDomains);
  DnsSettings settings_;
  ResolvConf file_;
  Backend applied_ = Backend::None;
  // The system's, while resolvconf or systemd-resolved names the tunnel's.
  std::vector<IpAddress> formerServers_;
};

}  // namespace keln::tunnel
