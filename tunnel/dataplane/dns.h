#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"
#include "tunnel/config/ip_address.h"

namespace keln::tunnel {

enum class DnsMode {
  Automatic,  // systemd-resolved when it runs and serves this network namespace; else unchanged
  Resolved,   // always through systemd-resolved
  None,       // never touch name resolution
};

enum class DnsOutcome { Applied, LeftUnchanged };

// Makes the tunnel's servers answer every query while it is up.
Result<DnsOutcome> applyDns(DnsMode mode, const std::string& interfaceName, const std::vector<IpAddress>& servers,
                            const std::vector<std::string>& searchDomains);
// Forgets the interface's servers; what is not set is not an error.
void revertDns(DnsMode mode, const std::string& interfaceName);

}  // namespace keln::tunnel
