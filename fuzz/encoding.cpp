// base64, base64url and hex text from outside: the stored record, the Google callback.
#include <cstdlib>

#include "core/base/encoding.h"

namespace {

// What decodes encodes back to bytes that decode the same.
template <class Decode, class Encode>
void roundTrip(std::string_view text, Decode decode, Encode encode) {
  const auto bytes = decode(text);
  if (!bytes) return;
  const auto again = decode(encode(*bytes));
  if (!again || *again != *bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip(text, keln::base64Decode, keln::base64Encode);
  roundTrip(text, keln::base64UrlDecode, keln::base64UrlEncode);
  roundTrip(text, keln::hexDecode, keln::hexEncode);
  return 0;
}
