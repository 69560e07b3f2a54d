#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"
#include "tunnel/config/wireguard_config.h"

namespace keln::tunnel {

struct DeviceSettings {
  const WireGuardConfig& config;
  std::vector<ResolvedEndpoint> endpoints;  // one per peer, in order
  std::uint32_t firewallMark = 0;           // on the device's own packets, so they skip the tunnel
};

struct DeviceStatistics {
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
  Time latestHandshake;  // the zero time before the first handshake
};

// A WireGuard interface: in the kernel when it has the module, else wireguard-go in user space.
class WireGuardDevice {
 public:
  virtual ~WireGuardDevice() = default;
  virtual const std::string& name() const = 0;
  // Replaces the peers: their sessions go, and a peer with a keepalive greets at once.
  virtual Status configure(const DeviceSettings& settings) = 0;
  // Makes the peers without a keepalive greet too (a keepalive switched on and off), so that a
  // handshake starts now rather than with the next packet.
  virtual Status greet(const WireGuardConfig& config) = 0;
  virtual Result<DeviceStatistics> statistics() const = 0;
  // Waits, bounded, until the device can be configured (wireguard-go answers on its socket).
  virtual Status awaitReady() const = 0;
  // Readable when the device's process has ended; -1 when there is no process to watch.
  virtual int exitFd() const = 0;
  // Removes the interface and ends its process; idempotent.
  virtual void close() = 0;
};

enum class DeviceKind { Automatic, UserSpace };

// Creates the interface, or starts the process that creates it: the device sends nothing until
// it is configured, so whatever else a start needs may happen before awaitReady.
Result<std::unique_ptr<WireGuardDevice>> createWireGuardDevice(const std::string& name, DeviceKind kind);

// Configuration-protocol texts, kept apart for tests.
std::string uapiSetRequest(const DeviceSettings& settings);
Result<DeviceStatistics> parseUapiStatistics(std::string_view getAnswer);

}  // namespace keln::tunnel
