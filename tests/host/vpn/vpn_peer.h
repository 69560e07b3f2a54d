/*
 * Gives tests read-only access to private members of a VPN through a const reference; some
 * accessors return references into that VPN, so it must outlive the peer and whatever is bound to
 * lastConfig() or manager().
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/vpn/vpn.h"

namespace keln::host {

// The VPN's inner state, which only tests read.
class VpnPeer {
 public:
  explicit VpnPeer(const VPN& vpn) : vpn_(vpn) {}

  bool installed() const { return vpn_.installed_; }
  bool recovery() const { return vpn_.recovery_; }
  bool requested() const { return vpn_.requested_; }
  bool connecting() const { return vpn_.connecting_; }
  std::int64_t generation() const { return vpn_.generation_; }
  const std::optional<std::string>& lastConfig() const { return vpn_.lastConfig_; }
  const std::optional<TunnelManager>& manager() const { return vpn_.manager_; }

 private:
  const VPN& vpn_;
};

}  // namespace keln::host
