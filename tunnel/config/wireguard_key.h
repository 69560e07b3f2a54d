#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keln::tunnel {

// A Curve25519 key or a preshared key: 32 bytes, wiped when the value goes away. Its text forms
// exist only for handing it to the WireGuard device, so it cannot end up in a message by accident.
class WireGuardKey {
 public:
  static constexpr std::size_t size = 32;

  // Standard base64 with padding (44 characters) of exactly 32 bytes.
  static std::optional<WireGuardKey> fromBase64(std::string_view text);
  static WireGuardKey fromBytes(const std::array<std::uint8_t, size>& bytes);

  WireGuardKey() = default;
  WireGuardKey(const WireGuardKey& other) = default;
  WireGuardKey& operator=(const WireGuardKey& other) = default;
  ~WireGuardKey();

  std::string hex() const;
  std::string base64() const;
  bool operator==(const WireGuardKey& other) const = default;

 private:
  std::array<std::uint8_t, size> bytes_{};
};

}  // namespace keln::tunnel
