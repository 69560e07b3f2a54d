#include "tunnel/dataplane/dns.h"

#include <sys/stat.h>
#include <unistd.h>

#include "tunnel/dataplane/process.h"

namespace keln::tunnel {
namespace {

// systemd-resolved keys its settings by interface index, which only means the same link in
// the network namespace it runs in: the first process's.
bool resolvedServesThisNamespace() {
  struct stat own {};
  struct stat init {};
  if (stat("/proc/self/ns/net", &own) != 0 || stat("/proc/1/ns/net", &init) != 0) return false;
  if (own.st_ino != init.st_ino || own.st_dev != init.st_dev) return false;
  return access("/run/systemd/resolve/io.systemd.Resolve", F_OK) == 0 && findProgram("resolvectl").has_value();
}

bool useResolved(DnsMode mode) {
  return mode == DnsMode::Resolved || (mode == DnsMode::Automatic && resolvedServesThisNamespace());
}

}  // namespace

Result<DnsOutcome> applyDns(DnsMode mode, const std::string& interfaceName, const std::vector<IpAddress>& servers,
                            const std::vector<std::string>& searchDomains) {
  if (servers.empty() || !useResolved(mode)) return DnsOutcome::LeftUnchanged;
  std::vector<std::string> setServers{"resolvectl", "dns", interfaceName};
  for (const auto& server : servers) setServers.push_back(server.text());
  if (auto ok = runChecked(setServers); !ok) return errorOf(ok);
  // "~." routes every query to this link's servers, not only those of the search domains.
  std::vector<std::string> setDomains{"resolvectl", "domain", interfaceName, "~."};
  setDomains.insert(setDomains.end(), searchDomains.begin(), searchDomains.end());
  if (auto ok = runChecked(setDomains); !ok) return errorOf(ok);
  (void)runProgram({"resolvectl", "default-route", interfaceName, "yes"});
  return DnsOutcome::Applied;
}

void revertDns(DnsMode mode, const std::string& interfaceName) {
  if (useResolved(mode)) (void)runProgram({"resolvectl", "revert", interfaceName});
}

}  // namespace keln::tunnel
