/*
 * Builds the complete HTML page for the browser tab as one string, with its styles inline and
 * nothing to load. The language is resolved once and then used both for the page's lang attribute
 * and for looking up each text. Looked-up texts pass through the escaping function before they
 * join the markup, while the fixed markup is added as it stands.
 */
#include "core/account/google_result_page.h"

#include "core/i18n/i18n.h"

namespace keln {
namespace {

constexpr std::string_view styleSheet =
    "html,body{margin:0;min-height:100%}"
    "body{display:flex;align-items:center;justify-content:center;min-height:100vh;padding:24px;box-sizing:border-box;"
    "background:#070a12 radial-gradient(circle at 50% 0%,rgba(66,233,188,.12),transparent 60%);"
    "color:#9aa4b8;font:15px/1.5 -apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif}"
    ".card{max-width:410px;width:100%;background:#0f1626;border:1px solid #243248;border-radius:16px;padding:28px}"
    ".brand{color:#42e9bc;font-weight:700;font-size:18px;margin:0 0 18px}"
    ".small{color:#42e9bc;font-size:13px;margin:0 0 6px}"
    "h1{color:#fff;font-size:22px;margin:0 0 10px}"
    "p{margin:0 0 14px}"
    ".en{border-top:1px solid #243248;padding-top:14px;margin:0;font-size:13px}";

}  // namespace

// One pass over the bytes, so the "&" of an entity just written is not escaped again: "a<b"
// becomes "a&lt;b". Bytes of multi-byte UTF-8 characters match no case and pass through unchanged.
std::string htmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '\'': escaped += "&#39;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&#34;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string googleResultHTML(GoogleOutcome outcome, std::string_view language) {
  const std::string lang = i18n::Resolve(language);
  const bool signedIn = outcome == GoogleOutcome::SignedIn;
  // Looks up and escapes in one step, so a translation containing "<" or "&" shows as text and
  // cannot alter the page.
  const auto text = [&](std::string_view key) { return htmlEscape(i18n::T(lang, key)); };
  std::string page;
  page += "<!doctype html><html lang=\"" + htmlEscape(lang) + "\"><head><meta charset=\"utf-8\">";
  page += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>Keln</title>";
  page += "<style>" + std::string(styleSheet) + "</style></head><body><main class=\"card\">";
  page += "<p class=\"brand\">Keln®</p>";
  page += "<p class=\"small\">" + text("googleLogin") + "</p>";
  // A canceled sign-in and a failed one share the same heading and copy.
  page += "<h1>" + text(signedIn ? "browserDone" : "browserReturn") + "</h1>";
  page += "<p>" + text(signedIn ? "browserDoneCopy" : "browserReturnCopy") + "</p>";
  page += "<p class=\"en\">" + text("sameAccount") + "</p>";
  page += "</main></body></html>";
  return page;
}

}  // namespace keln
