#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"

// OpenSSL's own forward declaration, so that its headers stay inside the .cpp.
typedef struct evp_pkey_st EVP_PKEY;

namespace keln {

// An ECDH key pair on the P-256 curve, drawn fresh for one sign-in attempt.
class EcdhKey {
 public:
  static Result<EcdhKey> generate();

  // The public key as an uncompressed point: 0x04, then x and y (65 bytes).
  const std::string& publicPoint() const { return publicPoint_; }
  // The x-coordinate (32 bytes) of the point shared with the peer's public key. Fails unless
  // `peerPoint` is an uncompressed point on the curve.
  Result<std::string> sharedSecret(std::string_view peerPoint) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  EcdhKey(std::unique_ptr<EVP_PKEY, Free> key, std::string publicPoint)
      : key_(std::move(key)), publicPoint_(std::move(publicPoint)) {}

  std::unique_ptr<EVP_PKEY, Free> key_;
  std::string publicPoint_;
};

// Length of an uncompressed P-256 point.
inline constexpr std::size_t uncompressedPointBytes = 65;

// True for an uncompressed point that lies on the P-256 curve.
bool validPublicPoint(std::string_view point);

std::string sha256(std::string_view bytes);

// Opens AES-256-GCM: `sealed` is the ciphertext followed by its 16-byte tag. Fails when the
// tag does not match, the additional data included.
Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view additionalData);

}  // namespace keln
