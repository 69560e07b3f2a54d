// Message: error texts from the backend, the identity service and the host, translated for the
// page. The first line is the language preference, the rest the text.
#include <cstdlib>

#include "core/i18n/i18n.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!keln::i18n::loadCatalogs()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  keln::fuzz::Input input(data, size);
  const auto preference = input.line();
  keln::i18n::Message(preference, input.rest());
  return 0;
}
