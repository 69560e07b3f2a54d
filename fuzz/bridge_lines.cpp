// The host's answer lines as the core's bridge reads them: cut into lines by the bounded
// reader, decoded strictly, and the results of the calls that carry data decoded.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "core/bridge/line_reader.h"
#include "core/bridge/protocol.h"
#include "core/bridge/records.h"

namespace {

void decodeLine(std::string_view line) {
  const auto answer = keln::bridge::decodeAnswer(line);
  if (!answer || !answer->result) return;
  keln::bridge::decodeStatusResult(answer->result);
  keln::bridge::decodeLoadResult(answer->result);
  keln::bridge::decodeLanguagesResult(answer->result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A pipe holds the whole input, so the reader never waits; small limits reach its edges.
  if (size > 60000) return 0;
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  if (size > 0 && ::write(fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fds[1]);
  {
    keln::bridge::LineReader reader(fds[0], 8192);
    while (const auto line = reader.next()) decodeLine(*line);
  }
  ::close(fds[0]);
  return 0;
}
