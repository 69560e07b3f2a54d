#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/base/error.h"
#include "keln/dev_ports.h"
#include "tools/dev-service/server_peer.h"

namespace keln::dev {

struct Options {
  std::uint16_t port = build::devServicePort;                // HTTPS, every host name of the development world
  std::uint16_t controlPort = build::devServiceControlPort;  // plain HTTP, the control API
  std::filesystem::path dataDir;                             // holds the development CA
  std::optional<std::filesystem::path> stateFile;
  std::optional<ServerPeerOptions> serverPeer;  // a real WireGuard server for the issued configurations
};

inline constexpr std::string_view usage =
    "usage: keln-dev-service --data-dir DIR [--port N] [--control-port N] [--state FILE]\n"
    "                        [--wg-uapi SOCKET --wg-public-key KEY --wg-endpoint HOST:PORT [--wg-address-pool NET]]\n";

// The arguments after the program name.
Result<Options> parseOptions(std::span<const std::string> arguments);

}  // namespace keln::dev
