// keln-tunneld's reading of a WireGuard configuration handed over by the host.
#include "tunnel/config/wireguard_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  keln::tunnel::parseWireGuardConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
