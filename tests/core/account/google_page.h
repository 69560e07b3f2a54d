#pragma once

// The other side of a Google sign-in in tests: the website's page, which seals the ID token
// for the app's key, and a browser that posts the callback byte for byte.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace keln::testing {

// What the page sends back, as raw bytes: its public point, the nonce and the sealed data.
struct PageCallback {
  std::string key;
  std::string iv;
  std::string data;
};

// Seals `plaintext` as the page does: a fresh P-256 key, ECDH with the app's key (`appKey`, the
// base64url `key` of the browser address), AES key = SHA-256(shared x || state), AES-256-GCM
// with `additionalData` (the state, unless a test says otherwise) and a 12-byte nonce.
PageCallback sealCallback(std::string_view appKey, std::string_view state, std::string_view plaintext,
                          std::optional<std::string_view> additionalData = std::nullopt);

// key=...&iv=...&data=..., each in unpadded base64url.
std::string callbackForm(const PageCallback& callback);

// The browser address's fragment, decoded ("callback", "key", "lang", "state").
std::map<std::string, std::string> fragmentOf(std::string_view browserURL);

// One callback request as the page's fetch sends it; tests change what they need.
struct CallbackPost {
  std::string method = "POST";
  std::string host;  // empty: the callback address's
  std::optional<std::string> origin;
  std::optional<std::string> contentType = "application/x-www-form-urlencoded";
  std::string body;
};

struct RawAnswer {
  bool connected = false;
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

// Writes the request to the callback URL ("http://127.0.0.1:PORT/google/...") on a fresh
// connection and reads the answer to its end.
RawAnswer postCallback(std::string_view callbackURL, const CallbackPost& post);

// The page's whole part once the browser shows `browserURL`: seals `plaintext` and posts it
// from `origin` to the address's callback; what the app answered.
RawAnswer answerAsPage(std::string_view browserURL, std::string_view plaintext, std::string origin);

}  // namespace keln::testing
