/*
 * Reads one answer line into a Response, checking its members in turn and stopping at the first
 * one of a wrong type.
 */
#include "core/bridge/response.h"

#include "core/json/reader.h"

namespace keln::bridge {

keln::Result<Response> decodeResponse(std::string_view line) {
  auto decoded = decodeJson(line);
  if (!decoded) return fail("invalid JSON in host answer");
  auto& parsed = *decoded;
  Response response;
  if (parsed.is_null()) return response;
  if (!parsed.is_object()) return fail("host answer is not an object");

  if (const auto id = parsed.find("id"); id != parsed.end()) {
    // A missing or null id leaves 0, while -1 and 7.0 are not unsigned numbers and are refused.
    if (id->is_number_unsigned()) {
      response.ID = id->get<std::uint64_t>();
    } else if (!id->is_null()) {
      return fail("host answer id is not a non-negative integer");
    }
  }
  if (const auto error = parsed.find("error"); error != parsed.end()) {
    if (error->is_string()) {
      response.Error = error->get<std::string>();
    } else if (!error->is_null()) {
      return fail("host answer error is neither a string nor null");
    }
  }
  if (const auto result = parsed.find("result"); result != parsed.end()) {
    // A null member still fills the optional; only a missing one leaves it empty.
    response.Result = std::move(*result);
  }
  return response;
}

}  // namespace keln::bridge
