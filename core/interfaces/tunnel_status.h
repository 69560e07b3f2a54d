#pragma once

#include <cstdint>
#include <string>

#include "core/base/time.h"

namespace keln {

// The tunnel as the host reports it.
struct TunnelStatus {
  bool Installed = false;
  bool Running = false;
  std::uint64_t RX = 0;
  std::uint64_t TX = 0;
  Time Handshake;  // zero: no handshake yet
  Time Started;
  std::string Location;
  bool KillSwitch = false;
  std::string Error;  // written only when not empty

  friend bool operator==(const TunnelStatus&, const TunnelStatus&) = default;
};

}  // namespace keln
