#pragma once

#include <string>

#include "core/base/error.h"

namespace keln::dev {

// A Curve25519 key pair in the standard base64 form of WireGuard configurations.
struct WireGuardKeys {
  std::string privateKey;
  std::string publicKey;
};

Result<WireGuardKeys> generateWireGuardKeys();

}  // namespace keln::dev
