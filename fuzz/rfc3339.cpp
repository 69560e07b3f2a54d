// RFC 3339 date-times as the backend, the identity service and the host write them.
#include <cstdlib>

#include "core/base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = keln::parseRfc3339(text);
  if (!parsed) return 0;
  // What was read writes back to a text that reads as the same instant.
  const auto again = keln::parseRfc3339(keln::formatRfc3339(*parsed));
  if (!again || !(*again == *parsed) || again->offsetSeconds != parsed->offsetSeconds) std::abort();
  return 0;
}
