/*
 * Makes an X25519 key pair with OpenSSL and returns both halves as base64 text, or an error and no
 * keys.
 */
#include "tools/dev-service/wireguard_keys.h"

#include "core/base/encoding.h"
#include "core/crypto/openssl.h"

namespace keln::dev {
namespace {

constexpr std::size_t keyBytes = 32;

}  // namespace

Result<WireGuardKeys> generateWireGuardKeys() {
  const openssl::Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) return fail("wireguard: cannot make a key");
  std::string privateKey(keyBytes, '\0');
  std::string publicKey(keyBytes, '\0');
  std::size_t privateLength = privateKey.size();
  std::size_t publicLength = publicKey.size();
  // The lengths go in as buffer sizes and come back as the bytes written. Checking them afterwards
  // ensures that each key is exactly 32 bytes, which base64 turns into 44 characters.
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(privateKey.data()), &privateLength) !=
          1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &publicLength) != 1 ||
      privateLength != keyBytes || publicLength != keyBytes) {
    return fail("wireguard: cannot read the key");
  }
  return WireGuardKeys{base64Encode(privateKey), base64Encode(publicKey)};
}

}  // namespace keln::dev
