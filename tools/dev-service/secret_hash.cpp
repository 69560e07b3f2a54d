/*
 * Turns secrets into text that can be stored and compared later without keeping the secret itself.
 * Tokens get one plain digest, since the same token must give the same text to be looked up;
 * passwords get a salted, repeated derivation. hashPassword writes salt and round count into the
 * stored text, and passwordMatches parses them and derives again, so the two must agree on the
 * format.
 */
#include "tools/dev-service/secret_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <vector>

#include "core/base/encoding.h"
#include "core/crypto/random.h"

namespace keln::dev {
namespace {

// Used for new hashes only: passwordMatches takes the count from the stored text, so changing this
// leaves existing hashes usable.
constexpr int passwordRounds = 20000;
constexpr std::size_t saltBytes = 16;
constexpr std::size_t derivedBytes = 32;
constexpr std::string_view scheme = "pbkdf2-sha256";

std::optional<std::string> derive(std::string_view password, std::string_view salt, int rounds) {
  std::string out(derivedBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), rounds,
                        EVP_sha256(), static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return std::nullopt;
  }
  return out;
}

// Keeps empty parts: "a$$b" split at "$" gives "a", "" and "b". The parts are views into text,
// whose characters must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (auto at = text.find(separator); at != std::string_view::npos; at = text.find(separator)) {
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

}  // namespace

std::string tokenHash(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Result<std::string> hashPassword(std::string_view password) {
  auto salt = randomBytes(saltBytes);
  if (!salt) return errorOf(salt);
  auto derived = derive(password, *salt, passwordRounds);
  if (!derived) return fail("password hash failed");
  return std::string(scheme) + "$" + std::to_string(passwordRounds) + "$" + base64Encode(*salt) + "$" +
         base64Encode(*derived);
}

bool passwordMatches(std::string_view password, std::string_view stored) {
  const auto parts = split(stored, '$');
  if (parts.size() != 4 || parts[0] != scheme) return false;
  int rounds = 0;
  const auto [end, error] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), rounds);
  // The whole field must be a positive number: "20000x" is refused because end stops before the x.
  if (error != std::errc() || end != parts[1].data() + parts[1].size() || rounds <= 0) return false;
  auto salt = base64Decode(parts[2]);
  auto expected = base64Decode(parts[3]);
  if (!salt || !expected) return false;
  auto derived = derive(password, *salt, rounds);
  // The sizes are compared first because CRYPTO_memcmp reads the given length from both buffers;
  // its running time does not depend on where the bytes differ.
  return derived && derived->size() == expected->size() &&
         CRYPTO_memcmp(derived->data(), expected->data(), derived->size()) == 0;
}

}  // namespace keln::dev
