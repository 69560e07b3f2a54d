/*
 * Converts bytes to and from base64, base64url and hexadecimal text. Both base64 forms share one
 * encoder and one decoder, which take the alphabet as a parameter; the public functions choose it
 * and deal with padding. Decoding is strict: bad input comes back as a failed Result, for base64
 * with the offset of the offending byte, and no partial output is returned.
 */
#include "core/base/encoding.h"

#include "core/base/text.h"

#include <array>
#include <cstdint>

namespace keln {
namespace {

constexpr std::string_view standardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter: a plain char may be signed, and a byte of 0x80 or more would then spread
    // ones over the other bytes of the group.
    const std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 |
                                static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
    // Takes six bits at a time from the top: "Man" is 0x4D616E, giving 19, 22, 5, 46, or "TWFu".
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(group >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over makes two characters and two bytes make three, the missing low bits being
  // zero: "M" becomes "TQ", or "TQ==" when padded.
  if (rest > 0) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    if (rest == 2) out += alphabet[(group >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

std::array<int, 256> reverse(std::string_view alphabet) {
  std::array<int, 256> table;
  // -1 marks what is outside the alphabet, '=' included, so padding that reaches decode() is
  // refused.
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return table;
}

// Decodes unpadded text; a final partial group must carry no stray bits.
Result<std::string> decode(std::string_view text, std::string_view alphabet, std::string_view what) {
  static const auto standard = reverse(standardAlphabet);
  static const auto url = reverse(urlAlphabet);
  const auto& table = alphabet == standardAlphabet ? standard : url;
  auto illegal = [&](std::size_t at) {
    return fail("illegal " + std::string(what) + " data at input byte " + std::to_string(at));
  };
  // A single character in the last group holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return illegal(text.size() - 1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t group = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int value = table[static_cast<unsigned char>(text[i])];
    if (value < 0) return illegal(i);
    // Only the lowest `bits` bits are still pending; older ones drift up and fall off the unsigned
    // value, and the mask below ignores them.
    group = group << 6 | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((group >> bits) & 0xFF);
    }
  }
  // Two or four bits may remain and must be zero, so bytes have just one accepted spelling: "TQ"
  // decodes to "M", while "TR" leaves 0001 and is refused.
  if (bits > 0 && (group & ((1u << bits) - 1)) != 0) return illegal(text.size() - 1);
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) { return encode(bytes, standardAlphabet, true); }

Result<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("illegal base64 data at input byte " + std::to_string(text.size()));
  // Strips at most two '='. As the length is a multiple of four, what remains has a last group of
  // two, three or four characters; a third '=' stays in and fails in decode().
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decode(text.substr(0, text.size() - padding), standardAlphabet, "base64");
}

std::string base64UrlEncode(std::string_view bytes) { return encode(bytes, urlAlphabet, false); }

Result<std::string> base64UrlDecode(std::string_view text) { return decode(text, urlAlphabet, "base64url"); }

std::string hexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

Result<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigitValue(text[i]);
    const int low = hexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return fail("encoding/hex: invalid byte in hex string");
    // The first digit is the high half: "4d" gives 4 << 4 | 13 = 77, which is 'M'.
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

}  // namespace keln
