/*
 * Builds random tokens and identifiers as base64url text; a failure of the random source is passed
 * on as an error.
 */
#include "tools/dev-service/tokens.h"

#include "core/base/encoding.h"
#include "core/crypto/random.h"
#include "core/json/writer.h"

namespace keln::dev {

Result<std::string> makeSignedToken(const nlohmann::json& claims) {
  auto signature = randomBytes(64);
  if (!signature) return errorOf(signature);
  const nlohmann::json header = {{"alg", "RS256"}, {"kid", "keln-development"}, {"typ", "JWT"}};
  // Each part is encoded on its own and joined by dots, so a client can decode the claims without
  // the rest.
  return base64UrlEncode(toJson(header)) + "." + base64UrlEncode(toJson(claims)) + "." + base64UrlEncode(*signature);
}

Result<std::string> makeRefreshToken() { return makeIdentifier(96); }

Result<std::string> makeIdentifier(std::size_t bytes) {
  auto random = randomBytes(bytes);
  if (!random) return errorOf(random);
  // Base64 makes four characters of three bytes: the 96 bytes of a refresh token become 128.
  return base64UrlEncode(*random);
}

}  // namespace keln::dev
