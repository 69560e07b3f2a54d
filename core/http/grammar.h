#pragma once

#include <string_view>
#include <vector>

namespace keln::http {

// The small pieces of HTTP's grammar that the server, the client and content serving share.

// A "tchar": letters, digits and !#$%&'*+-.^_`|~.
bool isTokenChar(char c);
// One or more token characters, as a field name or a coding must be.
bool isToken(std::string_view text);

// Without the spaces and tabs ("optional whitespace") at either end.
std::string_view trimOptionalWhitespace(std::string_view text);

// ASCII letters compared without regard to case, as field names and tokens are.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The elements of a comma-separated field value, each trimmed; empty ones kept.
std::vector<std::string_view> splitList(std::string_view value);

// True when a comma-separated field value lists `token`, as Connection does.
bool listsToken(std::string_view value, std::string_view token);

}  // namespace keln::http
