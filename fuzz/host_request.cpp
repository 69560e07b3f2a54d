// The core's output as the host reads it: cut into lines by the bounded reader in the pieces
// the first byte sizes, each line read as a request.
#include "core/bridge/protocol.h"
#include "fuzz/fuzz_input.h"
#include "host/request_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  keln::fuzz::Input input(data, size);
  const std::size_t piece = input.byte() + 1;
  auto rest = input.rest();
  for (auto line = rest; !line.empty();) {
    const auto end = line.find('\n');
    keln::bridge::decodeRequest(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
  }
  keln::host::RequestReader reader;
  while (!rest.empty()) {
    const auto part = rest.substr(0, piece);
    rest.remove_prefix(part.size());
    if (!reader.append(part, [](keln::bridge::Request) {})) break;
  }
  return 0;
}
