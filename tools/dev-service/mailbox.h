#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/dev-service/world.h"

namespace keln::dev {

// The mails the identity service sent, as a developer reads them: the website's mailbox page
// and the control API. Their links lead to the auth domain's action page.

inline constexpr std::string_view authDomainOrigin = "https://auth.keln.test";
inline constexpr std::string_view mailActionPath = "/__/auth/action";

// The action page's address for the mail: its mode ("verifyEmail" or "resetPassword") and code.
std::string mailLink(const Mail& mail);

// {"email","requestType","oobCode","link","sentAt","used"}; sentAt in RFC 3339.
nlohmann::json mailRecord(const Mail& mail);

// The mailbox page's list, newest first: each record with the mail's "subject" and "text".
nlohmann::json mailboxList(const std::vector<Mail>& mails);

}  // namespace keln::dev
