// The website page's callback: checked, decrypted and accepted at most once.
#include <map>

#include "core/account/google_flow.h"
#include "core/account/google_result_page.h"
#include "core/account/google_texts.h"
#include "core/base/encoding.h"
#include "core/base/text.h"
#include "core/http/form.h"
#include "core/json/reader.h"

namespace keln {
namespace {

// The 96-bit nonce usual for GCM; openCallback refuses any other length before it decrypts.
constexpr std::size_t nonceBytes = 12;
// Both bounds are inclusive and count bytes. They apply only to a callback that does not cancel.
constexpr std::size_t shortestIdToken = 20;
constexpr std::size_t longestIdToken = 16000;
constexpr std::string_view expiredText = "This sign-in has expired. Return to Keln and try again.";
constexpr std::string_view invalidText = "Invalid response";

// Set on every answer, whatever it is: the page is for this one browser tab only.
void protect(http::Headers& headers) {
  headers.set("Cache-Control", "no-store");
  headers.set("Referrer-Policy", "no-referrer");
  headers.set("X-Content-Type-Options", "nosniff");
  // With 'none' as the default the page can load nothing; 'unsafe-inline' is there for the result
  // page's own style element, which would otherwise be ignored.
  headers.set("Content-Security-Policy",
              "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'; "
              "form-action 'none'");
  headers.set("X-Frame-Options", "DENY");
}

http::Response answer(int status, std::string_view text) {
  auto response = http::textResponse(status, text);
  protect(response.headers);
  return response;
}

}  // namespace

// The checks run from cheap to costly: address, then method and headers, then whether the attempt
// is still open, and only then the decryption. An accepted callback is signed in on this request's
// own task.
http::Response GoogleFlow::ServeHTTP(const http::Request& request) {
  // The acquire pairs with the release in setListener. host_ may be read only once this is true,
  // which the short-circuit below ensures.
  const bool listening = listening_.load(std::memory_order_acquire);
  if (!listening || request.host != host_ || request.path != path_) return answer(404, "404 page not found");
  // The header values must match exactly, so a missing Origin, or a content type with a charset
  // added, is refused too.
  if (request.method != "POST" || request.headers.get("Origin") != std::optional<std::string_view>(websiteOrigin_) ||
      request.headers.get("Content-Type") != std::optional<std::string_view>("application/x-www-form-urlencoded")) {
    return answer(403, "Forbidden");
  }
  // Spares the decryption once the attempt is over. It does not claim the attempt; the exchange
  // below does.
  if (ctx_.done() || used_.load()) return answer(410, expiredText);
  const auto callback = openCallback(request);
  if (!callback) return answer(400, invalidText);
  // Two valid callbacks may both get past the earlier test, but only one sees false here. The
  // claim comes after openCallback, so a malformed request does not use up the attempt.
  if (used_.exchange(true)) return answer(410, "Already used");
  return finish(*callback);
}

// The callback's plaintext, when the request carries one sealed for this attempt.
std::optional<GoogleFlow::Callback> GoogleFlow::openCallback(const http::Request& request) const {
  if (request.bodyTruncated) return std::nullopt;
  const auto form = parseForm(request.body);
  if (!form) return std::nullopt;
  const auto pagePoint = base64UrlDecode(fieldOf(*form, "key"));
  const auto nonce = base64UrlDecode(fieldOf(*form, "iv"));
  const auto sealed = base64UrlDecode(fieldOf(*form, "data"));
  // The null tests come first because the later ones dereference the decoded values.
  if (!pagePoint || !nonce || !sealed || !validPublicPoint(*pagePoint) || nonce->size() != nonceBytes) {
    return std::nullopt;
  }
  const auto shared = key_.sharedSecret(*pagePoint);
  if (!shared) return std::nullopt;
  // The AES key is the SHA-256 of the shared x-coordinate followed by the state's hex text, which
  // gives the 32 bytes AES-256 needs. The state is also the additional data, so a callback sealed
  // for another attempt's state does not open.
  const auto plaintext = aesGcmOpen(sha256(*shared + state_), *nonce, *sealed, state_);
  if (!plaintext) return std::nullopt;

  const auto decoded = decodeJson(*plaintext);
  if (!decoded || !decoded->is_object()) return std::nullopt;
  Callback callback;
  // An absent or null member keeps its default; one of the wrong type refuses the whole callback.
  if (const auto token = decoded->find("idToken"); token != decoded->end() && !token->is_null()) {
    if (!token->is_string()) return std::nullopt;
    callback.idToken = token->get<std::string>();
  }
  if (const auto cancel = decoded->find("cancel"); cancel != decoded->end() && !cancel->is_null()) {
    if (!cancel->is_boolean()) return std::nullopt;
    callback.cancel = cancel->get<bool>();
  }
  const auto length = callback.idToken.size();
  if (!callback.cancel && (length < shortestIdToken || length > longestIdToken)) return std::nullopt;
  return callback;
}

// Signs in with the accepted callback and answers the tab; the outcome reaches the waiting
// action only once the page is out, as closing the listener would cut it off.
http::Response GoogleFlow::finish(const Callback& callback) {
  Status outcome;
  if (callback.cancel) {
    outcome = fail(std::string(google_text::canceled));
  } else {
    // Runs before the response is built, so that the page and status can show how the sign-in
    // really ended.
    outcome = authenticate_(ctx_, callback.idToken);
  }
  http::Response response;
  response.status = outcome ? 200 : 400;
  protect(response.headers);
  response.headers.set("Content-Type", "text/html; charset=utf-8");
  response.body = googleResultHTML(outcome ? GoogleOutcome::SignedIn : GoogleOutcome::NotSignedIn, language_);
  // The outcome is moved only here, after the status and page were chosen from it; the closure is
  // mutable so that it can move it on to deliver.
  response.afterWrite = [handover = handover_, outcome = std::move(outcome)]() mutable {
    handover->deliver(std::move(outcome));
  };
  return response;
}

}  // namespace keln
