#pragma once

#include <sys/types.h>
#include <filesystem>
#include <span>
#include <string>

#include "core/base/error.h"
#include "tunnel/dataplane/data_plane.h"

namespace keln::tunnel {

// Who may use the socket: one user (the socket is theirs, mode 0600) or the members of one
// group (the socket is root's and the group's, mode 0660).
struct AllowedPeer {
  enum class Kind { User, Group } kind = Kind::User;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct DaemonOptions {
  std::filesystem::path socketPath = "/run/keln-tunneld/socket";
  std::filesystem::path statePath = "/var/lib/keln-tunneld/managers.json";
  AllowedPeer allowed;
  std::string providerIdentifier = "com.dravik.Keln.macOS.NetworkExtension";
  DataPlaneOptions dataPlane;
};

inline constexpr std::string_view usage =
    "usage: keln-tunneld [--socket PATH] [--state FILE] [--allow-user USER | --allow-group GROUP]\n"
    "                    [--interface NAME] [--table N] [--dns auto|resolved|resolvconf|file|none]\n"
    "                    [--userspace] [--provider IDENTIFIER]\n";

// The arguments after the program name. Users and groups are names or numbers.
Result<DaemonOptions> parseDaemonOptions(std::span<const std::string> arguments);

}  // namespace keln::tunnel
