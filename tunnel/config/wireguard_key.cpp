#include "tunnel/config/wireguard_key.h"

#include <cstring>

#include "core/base/encoding.h"

namespace keln::tunnel {

std::optional<WireGuardKey> WireGuardKey::fromBase64(std::string_view text) {
  if (text.size() != 44) return std::nullopt;
  auto decoded = base64Decode(text);
  if (!decoded || decoded->size() != size) return std::nullopt;
  WireGuardKey key;
  std::memcpy(key.bytes_.data(), decoded->data(), size);
  explicit_bzero(decoded->data(), decoded->size());
  // A strict decoder refuses stray low bits, but the padding alphabet allows one more form:
  // the encoding of the decoded bytes must be the text itself.
  if (base64Encode(std::string_view(reinterpret_cast<const char*>(key.bytes_.data()), size)) != text)
    return std::nullopt;
  return key;
}

WireGuardKey WireGuardKey::fromBytes(const std::array<std::uint8_t, size>& bytes) {
  WireGuardKey key;
  key.bytes_ = bytes;
  return key;
}

WireGuardKey::~WireGuardKey() { explicit_bzero(bytes_.data(), bytes_.size()); }

std::string WireGuardKey::hex() const {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
}

std::string WireGuardKey::base64() const {
  return base64Encode(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
}

}  // namespace keln::tunnel
