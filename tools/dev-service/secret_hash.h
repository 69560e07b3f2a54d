#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace keln::dev {

// Tokens are kept (and written to the state file) only as their SHA-256, in hexadecimal.
std::string tokenHash(std::string_view token);

// Passwords are kept as salted PBKDF2-HMAC-SHA256: "pbkdf2-sha256$ROUNDS$SALT$HASH".
Result<std::string> hashPassword(std::string_view password);
bool passwordMatches(std::string_view password, std::string_view stored);

}  // namespace keln::dev
