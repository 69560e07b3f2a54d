#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace keln {

// Bytes travel in std::string; these name the text forms they take.

// Standard alphabet, padded with '=' to a multiple of four.
std::string base64Encode(std::string_view bytes);
// Standard alphabet, padding required; nothing else accepted.
Result<std::string> base64Decode(std::string_view text);

// URL-safe alphabet without padding.
std::string base64UrlEncode(std::string_view bytes);
// URL-safe alphabet without padding; padding, other characters and stray low bits are refused.
Result<std::string> base64UrlDecode(std::string_view text);

// Lower-case hexadecimal.
std::string hexEncode(std::string_view bytes);
// Either case; an odd length or a non-hex character is refused.
Result<std::string> hexDecode(std::string_view text);

}  // namespace keln
