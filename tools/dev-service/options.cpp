/*
 * Reads the command line as pairs of name and value and checks it before main starts anything.
 * Ports are parsed on the spot, the --wg- options are gathered into one optional group, and that
 * group is validated at the end by building a ServerPeer from it. The first problem found ends
 * parsing with an error.
 */
#include "tools/dev-service/options.h"

#include <charconv>

namespace keln::dev {
namespace {

Result<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so comparing end rejects "80x";
  // the range check keeps the cast from cutting 70000 down to 4464.
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    return fail("not a port: " + std::string(text));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<Options> parseOptions(std::span<const std::string> arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto& name = arguments[i];
    if (i + 1 >= arguments.size()) return fail(name + " needs a value");
    const auto& value = arguments[++i];
    if (name == "--port" || name == "--control-port") {
      auto port = parsePort(value);
      if (!port) return errorOf(port);
      (name == "--port" ? options.port : options.controlPort) = *port;
    } else if (name == "--data-dir") {
      options.dataDir = value;
    } else if (name == "--state") {
      options.stateFile = value;
    } else if (name.starts_with("--wg-")) {
      // The first --wg- option creates the group and later ones fill it, in whatever order they
      // come.
      auto& peer = options.serverPeer ? *options.serverPeer : options.serverPeer.emplace();
      if (name == "--wg-uapi")
        peer.uapiSocket = value;
      else if (name == "--wg-public-key")
        peer.publicKey = value;
      else if (name == "--wg-endpoint")
        peer.endpoint = value;
      else if (name == "--wg-address-pool")
        peer.addressPool = value;
      else
        return fail("unknown option " + name);
    } else {
      return fail("unknown option " + name);
    }
  }
  if (options.dataDir.empty()) return fail("--data-dir is required");
  if (options.serverPeer) {
    // Catches a half-given group, such as --wg-public-key without --wg-uapi. The peer built here
    // is dropped; run builds its own.
    if (auto checked = ServerPeer::create(*options.serverPeer); !checked) return errorOf(checked);
  }
  return options;
}

}  // namespace keln::dev
