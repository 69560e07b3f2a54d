/*
 * Makes and adapts identifiers, drawing 16 random bytes for each new one. When the draw fails,
 * DeviceID passes the error on, while correlationID returns an empty string.
 */
#include "core/account/identifiers.h"

#include "core/base/encoding.h"
#include "core/crypto/random.h"

namespace keln {

Result<std::string> DeviceID() {
  auto bytes = randomBytes(16);
  if (!bytes) return errorOf(bytes);
  return "windows-" + hexEncode(*bytes);
}

std::string serviceDeviceId(std::string_view candidate) {
  constexpr std::string_view sharedPrefix = "windows-";
  // "windows-ab12" and a bare "ab12" both end up as "macos-ab12".
  if (candidate.starts_with(sharedPrefix)) candidate.remove_prefix(sharedPrefix.size());
  return "macos-" + std::string(candidate);
}

std::string correlationID() {
  auto bytes = randomBytes(16);
  if (!bytes) return {};
  auto& b = *bytes;
  // Sets the UUID's version and variant bits and keeps the rest random: 0xFF in byte 6 becomes
  // 0x4F, and in byte 8 it becomes 0xBF.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  const std::string hex = hexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace keln
