/*
 * Points the system's name resolution at the tunnel's DNS servers and later takes that back. apply
 * chooses one backend (systemd-resolved, resolvconf or the resolver file) from the mode and from
 * what the system offers, and records it in applied_. revert reads that record to undo the
 * matching change, and systemServers reads it to decide where the earlier resolvers are found.
 * Those are saved in formerServers_ before resolvconf or systemd-resolved is given the tunnel's,
 * because the endpoints' names are still looked up through them while the tunnel is up.
 */
#include "tunnel/dataplane/dns.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tunnel/dataplane/daemon_log.h"
#include "tunnel/dataplane/process.h"

namespace keln::tunnel {
namespace {

// systemd-resolved keys its settings by interface index, which only means the same link in
// the network namespace it runs in: the first process's.
bool resolvedServesThisNamespace() {
  struct stat own {};
  struct stat init {};
  if (stat("/proc/self/ns/net", &own) != 0 || stat("/proc/1/ns/net", &init) != 0) return false;
  // An inode number identifies a namespace only together with its device, so both must match.
  if (own.st_ino != init.st_ino || own.st_dev != init.st_dev) return false;
  return access("/run/systemd/resolve/io.systemd.Resolve", F_OK) == 0 && findProgram("resolvectl").has_value();
}

}  // namespace

bool Dns::useResolved() const {
  return settings_.mode == DnsMode::Resolved || (settings_.mode == DnsMode::Automatic && resolvedServesThisNamespace());
}

// Without a path for the kept record this is false even in File mode, and apply then reports
// LeftUnchanged.
bool Dns::useFile() const {
  if (settings_.kept.empty()) return false;
  return settings_.mode == DnsMode::File || (settings_.mode == DnsMode::Automatic && !resolvedServesThisNamespace());
}

std::string Dns::resolvectlProgram() const {
  return settings_.resolvectl.empty() ? "resolvectl" : settings_.resolvectl.string();
}

std::optional<std::string> Dns::resolvconfProgram() const {
  if (!settings_.resolvconf.empty()) return settings_.resolvconf.string();
  if (auto found = findProgram("resolvconf")) return *found;
  return std::nullopt;
}

Result<bool> Dns::applyResolvconf(const std::vector<IpAddress>& servers,
                                  const std::vector<std::string>& searchDomains) {
  const auto program = resolvconfProgram();
  if (!program) {
    if (settings_.mode == DnsMode::Resolvconf) return fail("resolvconf is not installed");
    return false;
  }
  // Read before resolvconf rewrites the file: the endpoints' names are still looked up there.
  formerServers_ = file_.systemServers();
  std::string text;
  for (const auto& server : servers) text += "nameserver " + server.text() + "\n";
  if (!searchDomains.empty()) {
    text += "search";
    for (const auto& domain : searchDomains) text += " " + domain;
    text += "\n";
  }
  auto added = runProgram({*program, "-x", "-a", settings_.interfaceName}, text);
  if (added && added->exitCode == 0) {
    applied_ = Backend::Resolvconf;
    return true;
  }
  // The backend is still None here, so systemServers reads the file again and the saved copy has
  // no more use.
  formerServers_.clear();
  const std::string why = added ? added->output : added.error().text;
  if (settings_.mode == DnsMode::Resolvconf) return fail("resolvconf refused the tunnel's servers: " + why);
  // A resolvconf without exclusive servers would keep the other links' resolvers asked.
  log("resolvconf cannot make the tunnel's servers the only ones; the resolver file is managed instead");
  return false;
}

Status Dns::applyResolved(const std::vector<IpAddress>& servers, const std::vector<std::string>& searchDomains) {
  // Read before the tunnel's servers join the list.
  formerServers_ = systemServers();
  // Set before the commands run, so that revert also undoes a setup that failed halfway. It must
  // follow the read above: once it is set, systemServers returns formerServers_ itself.
  applied_ = Backend::Resolved;
  const auto& name = settings_.interfaceName;
  const auto resolvectl = resolvectlProgram();
  std::vector<std::string> setServers{resolvectl, "dns", name};
  for (const auto& server : servers) setServers.push_back(server.text());
  if (auto ok = runChecked(setServers); !ok) return ok;
  // "~." routes every query to this link's servers, not only those of the search domains.
  std::vector<std::string> setDomains{resolvectl, "domain", name, "~."};
  setDomains.insert(setDomains.end(), searchDomains.begin(), searchDomains.end());
  if (auto ok = runChecked(setDomains); !ok) return ok;
  (void)runProgram({resolvectl, "default-route", name, "yes"});
  return {};
}

Result<DnsOutcome> Dns::apply(const std::vector<IpAddress>& servers, const std::vector<std::string>& searchDomains) {
  if (servers.empty() || settings_.mode == DnsMode::None) return DnsOutcome::LeftUnchanged;
  if (useResolved()) {
    if (auto ok = applyResolved(servers, searchDomains); !ok) return errorOf(ok);
    return DnsOutcome::Applied;
  }
  // Only Automatic can go on to the file from here: in Resolvconf mode the call below ends in true
  // or an error, never in false.
  if (settings_.mode == DnsMode::Automatic || settings_.mode == DnsMode::Resolvconf) {
    auto taken = applyResolvconf(servers, searchDomains);
    if (!taken) return errorOf(taken);
    if (*taken) return DnsOutcome::Applied;
  }
  if (!useFile()) return DnsOutcome::LeftUnchanged;
  applied_ = Backend::File;
  if (auto ok = file_.install(servers, searchDomains); !ok) return errorOf(ok);
  return DnsOutcome::Applied;
}

void Dns::revert() {
  // The exchange resets the record first, so a second revert runs no program.
  switch (std::exchange(applied_, Backend::None)) {
    case Backend::Resolved:
      (void)runProgram({resolvectlProgram(), "revert", settings_.interfaceName});
      formerServers_.clear();
      break;
    case Backend::Resolvconf:
      if (const auto program = resolvconfProgram()) (void)runProgram({*program, "-d", settings_.interfaceName, "-f"});
      formerServers_.clear();
      break;
    case Backend::File:
    case Backend::None: break;
  }
  // Runs whatever the backend was, which is why File needs no step of its own above.
  if (!settings_.kept.empty()) file_.restore();
}

void Dns::removeLeftovers() {
  // Whatever the mode now: a kept-aside file is what an earlier run replaced, and servers
  // resolvconf holds under the tunnel's name are an earlier run's.
  if (!settings_.kept.empty()) file_.restore();
  // Mode None still gets its file back, but resolvconf is not run for it.
  if (settings_.mode == DnsMode::None) return;
  if (const auto program = resolvconfProgram()) (void)runProgram({*program, "-d", settings_.interfaceName, "-f"});
}

std::vector<IpAddress> Dns::systemServers() const {
  // The File backend is not among these: its servers come from file_ on the next line, unless
  // systemd-resolved is in use.
  if (applied_ == Backend::Resolvconf || applied_ == Backend::Resolved) return formerServers_;
  if (!useResolved()) return file_.systemServers();
  // A list that cannot be opened leaves the text empty rather than raising an error.
  std::ifstream list(settings_.resolvedServers);
  std::ostringstream text;
  text << list.rdbuf();
  return ResolvConf::servers(text.str());
}

}  // namespace keln::tunnel
