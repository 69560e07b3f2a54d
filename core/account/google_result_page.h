#pragma once

#include <string>
#include <string_view>

namespace keln {

enum class GoogleOutcome { SignedIn, NotSignedIn };

// The page the browser tab shows once the callback is handled: a small card in the app's
// colours, in `language`, with no script.
std::string googleResultHTML(GoogleOutcome outcome, std::string_view language);

// Text made safe for HTML content and attribute values: & ' < > and " as entities.
std::string htmlEscape(std::string_view text);

}  // namespace keln
