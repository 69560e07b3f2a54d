/*
 * Turns the daemon's arguments into a DaemonOptions that starts from the defaults. The loop
 * handles the one flag without a value itself and hands each name and value to applyOption, which
 * checks what needs checking before storing it. The first error ends the parse, so the caller gets
 * complete options or a message. Paths are checked and derived after the loop, when their final
 * values are known.
 */
#include "tunnel/daemon/options.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <charconv>

namespace keln::tunnel {
namespace {

// The whole text must be a number within T's range. "52" gives 52, while "", "+5" and "52x" give
// nothing, the last because the end pointer stops at the x. For 32 bits, "4294967296" is out of
// range.
template <class T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<uid_t> lookUpUser(const std::string& name) {
  // Numbers go first, so a name made of digits is taken as an ID without a lookup, and that ID
  // need not belong to an existing account.
  if (auto number = parseNumber<uid_t>(name)) return *number;
  const passwd* entry = getpwnam(name.c_str());
  if (!entry) return fail("no such user: " + name);
  // getpwnam returns storage that a later call may overwrite, so the ID is copied out at once.
  return entry->pw_uid;
}

Result<gid_t> lookUpGroup(const std::string& name) {
  // As for users, a number is taken as it is and need not name an existing group.
  if (auto number = parseNumber<gid_t>(name)) return *number;
  const group* entry = getgrnam(name.c_str());
  if (!entry) return fail("no such group: " + name);
  return entry->gr_gid;
}

Status applyOption(DaemonOptions& options, const std::string& name, const std::string& value, bool& peerGiven) {
  if (name == "--socket") {
    options.socketPath = value;
  } else if (name == "--state") {
    options.statePath = value;
  } else if (name == "--allow-user" || name == "--allow-group") {
    // exchange sets the flag and returns its old value: the first of the two options passes, and
    // any second one is refused, be it the same or the other.
    if (std::exchange(peerGiven, true)) return fail("give one of --allow-user and --allow-group, once");
    if (name == "--allow-user") {
      auto uid = lookUpUser(value);
      if (!uid) return errorOf(uid);
      // The unused ID stays 0. SocketFolder::listen reads the one that fits the kind.
      options.allowed = AllowedPeer{AllowedPeer::Kind::User, *uid, 0};
    } else {
      auto gid = lookUpGroup(value);
      if (!gid) return errorOf(gid);
      options.allowed = AllowedPeer{AllowedPeer::Kind::Group, 0, *gid};
    }
  } else if (name == "--interface") {
    if (!isInterfaceName(value)) return fail("not an interface name: " + value);
    options.dataPlane.interfaceName = value;
  } else if (name == "--table") {
    const auto table = parseNumber<std::uint32_t>(value);
    // 0 and the kernel's own tables (253 to 255) are not ours to use.
    if (!table || *table == 0 || (*table >= 253 && *table <= 255)) return fail("not a routing table number: " + value);
    options.dataPlane.table = *table;
  } else if (name == "--dns") {
    if (value == "auto")
      options.dataPlane.dns = DnsMode::Automatic;
    else if (value == "resolved")
      options.dataPlane.dns = DnsMode::Resolved;
    else if (value == "resolvconf")
      options.dataPlane.dns = DnsMode::Resolvconf;
    else if (value == "file")
      options.dataPlane.dns = DnsMode::File;
    else if (value == "none")
      options.dataPlane.dns = DnsMode::None;
    else
      return fail("--dns takes auto, resolved, resolvconf, file or none");
  } else if (name == "--provider") {
    if (value.empty() || value.size() > 255) return fail("--provider takes an identifier of 1 to 255 bytes");
    options.providerIdentifier = value;
  } else {
    return fail("unknown option " + name);
  }
  return {};
}

}  // namespace

Result<DaemonOptions> parseDaemonOptions(std::span<const std::string> arguments) {
  DaemonOptions options;
  bool peerGiven = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto& name = arguments[i];
    if (name == "--userspace") {
      options.dataPlane.deviceKind = DeviceKind::UserSpace;
      continue;
    }
    if (i + 1 >= arguments.size()) return fail(name + " needs a value");
    // The next argument is consumed whatever it looks like: `--socket --userspace` takes
    // "--userspace" as the path, which then fails the absolute path check.
    if (auto ok = applyOption(options, name, arguments[++i], peerGiven); !ok) return errorOf(ok);
  }
  if (!options.socketPath.is_absolute() || !options.statePath.is_absolute()) {
    return fail("--socket and --state take absolute paths");
  }
  options.dataPlane.endpointMemory = options.statePath.parent_path() / "endpoints.json";
  options.dataPlane.keptResolvConf = options.statePath.parent_path() / "resolv.conf.kept";
  return options;
}

}  // namespace keln::tunnel
