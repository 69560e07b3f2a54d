// The persisted record, as the host hands it back at start-up.
#include <cstdlib>

#include "core/account/saved.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view blob(reinterpret_cast<const char*>(data), size);
  keln::Saved saved;
  if (!keln::decodeSaved(blob, saved)) return 0;
  // A record that was read is written and read back unchanged.
  keln::Saved again;
  if (!keln::decodeSaved(keln::encodeSaved(saved), again) || !(again == saved)) std::abort();
  return 0;
}
