// P-256 ECDH, SHA-256 and AES-256-GCM over OpenSSL's EVP interface.
#include "core/account/google_crypto.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "core/crypto/openssl.h"

namespace keln {
namespace {

// The tag is the last 16 bytes of the sealed text.
constexpr std::size_t gcmTagBytes = 16;
constexpr std::size_t aesKeyBytes = 32;

using openssl::KeyContext;
using PublicKey = openssl::Key;

const auto* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
auto* bytesOf(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// The peer's key from its uncompressed point, checked to lie on the curve.
PublicKey importPoint(std::string_view point) {
  // The size is tested first, so front() is not called on an empty view.
  if (point.size() != uncompressedPointBytes || point.front() != '\x04') return nullptr;
  KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!context || EVP_PKEY_fromdata_init(context.get()) <= 0) return nullptr;
  // Writable copies, because the OSSL_PARAM constructors take non-const pointers. The parameters
  // only point at them, so both must live until EVP_PKEY_fromdata returns.
  std::string group = "P-256";
  std::string octets(point);
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
                               OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, octets.data(), octets.size()),
                               OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) <= 0) return nullptr;
  // Owned from here on, so the early return below frees the key as well.
  PublicKey key(raw);
  KeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

}  // namespace

// Defined here because the header only forward-declares the key type and does not include OpenSSL.
void EcdhKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

// Exports the public point at once and keeps it beside the key, so that reading it later cannot
// fail.
Result<EcdhKey> EcdhKey::generate() {
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  if (!key) return fail("P-256 key generation failed");
  std::string point(uncompressedPointBytes, '\0');
  std::size_t length = 0;
  // The buffer holds exactly one uncompressed point. A compressed one would be 33 bytes and start
  // with 0x02 or 0x03, so the length and first byte together confirm the form that the peer is
  // sent.
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, bytesOf(point), point.size(), &length) != 1 ||
      length != uncompressedPointBytes || point.front() != '\x04') {
    return fail("P-256 public key export failed");
  }
  return EcdhKey(std::move(key), std::move(point));
}

// Derives in two passes: the first, with a null buffer, only asks for the length, and the second
// writes the secret. The peer's point is imported and checked again here, so the method does not
// depend on the caller having called validPublicPoint.
Result<std::string> EcdhKey::sharedSecret(std::string_view peerPoint) const {
  const auto peer = importPoint(peerPoint);
  if (!peer) return fail("not a P-256 public key");
  KeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  std::size_t length = 0;
  if (!context || EVP_PKEY_derive_init(context.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(context.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(context.get(), nullptr, &length) <= 0) {
    return fail("ECDH failed");
  }
  std::string secret(length, '\0');
  if (EVP_PKEY_derive(context.get(), bytesOf(secret), &length) <= 0) return fail("ECDH failed");
  // The second pass sets length to the bytes actually written.
  secret.resize(length);
  return secret;
}

// Does the full import, curve check included, and drops the key.
bool validPublicPoint(std::string_view point) { return importPoint(point) != nullptr; }

std::string sha256(std::string_view bytes) {
  std::string digest(32, '\0');
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), bytesOf(digest), &length, EVP_sha256(), nullptr);
  digest.resize(length);
  return digest;
}

// Splits the tag off the end, decrypts the rest and gives out the plaintext only once the tag has
// matched. Each failure gives the same message, so the caller cannot tell a wrong key from altered
// data.
Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view additionalData) {
  // Exactly 16 bytes are allowed: that is a tag over an empty ciphertext. With 20 bytes the first
  // 4 are ciphertext.
  if (key.size() != aesKeyBytes || nonce.empty() || sealed.size() < gcmTagBytes) return fail("cannot open");
  const auto ciphertext = sealed.substr(0, sealed.size() - gcmTagBytes);
  // A copy, because the control call below takes a writable pointer.
  std::string tag(sealed.substr(ciphertext.size()));
  openssl::CipherContext context(EVP_CIPHER_CTX_new());
  std::string plaintext(ciphertext.size(), '\0');
  int written = 0;
  int last = 0;
  // The order matters, and the chain stops at the first step that fails. The cipher is chosen
  // first, then the nonce length, and only then are key and nonce loaded. The update with a null
  // output feeds in the additional data and must precede the ciphertext. The final call compares
  // the tag set just before it; until it succeeds the plaintext is unverified.
  const bool opened =
      context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &written, bytesOf(additionalData),
                        static_cast<int>(additionalData.size())) == 1 &&
      EVP_DecryptUpdate(context.get(), bytesOf(plaintext), &written, bytesOf(ciphertext),
                        static_cast<int>(ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), bytesOf(plaintext) + written, &last) == 1;
  if (!opened) return fail("cannot open");
  // GCM adds no padding, so the final call writes nothing more and the plaintext is as long as the
  // ciphertext.
  plaintext.resize(static_cast<std::size_t>(written + last));
  return plaintext;
}

}  // namespace keln
