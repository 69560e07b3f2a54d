// keln-tunneld's socket lines: requests as the daemon reads them, answers and events as its
// client reads them, and the saved configuration record inside both.
#include "fuzz_input.h"
#include "protocol/manager_record.h"
#include "protocol/messages.h"
#include "protocol/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  using namespace keln::tunnel;
  if (const auto request = decodeRequest(line)) {
    if (const auto manager = request->params.find("manager"); manager != request->params.end()) readManager(*manager);
  } else {
    encodeError(request.error());
  }
  if (const auto received = decodeServerLine(line)) {
    if (const auto* answer = std::get_if<Answer>(&*received); answer && answer->result) {
      readSessionState(*answer->result);
      if (answer->result->is_object()) {
        if (const auto manager = answer->result->find("manager"); manager != answer->result->end())
          readManager(*manager);
      }
    }
  }
  if (const auto value = decodeStrictJson(line)) readManager(*value);
  return 0;
}
