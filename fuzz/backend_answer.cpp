// Backend and identity answers: the status and body decoding, the error texts, and what the
// application reads of an accepted answer (numbers in text, the value readers, the views, the
// locations). The first two bytes choose the status, the rest is the body.
#include "core/account/answer.h"
#include "core/app/locations.h"
#include "core/app/values.h"
#include "core/app/views.h"
#include "core/http/client.h"
#include "fuzz/fuzz_input.h"

namespace {

void readAccepted(const keln::Json& answer) {
  using namespace keln;
  expiryAfter(NumString(answer, "expiresIn"));
  NumString(answer, "expires_in");
  quotaView(answer);
  billingView(answer);
  sessionView(answer);
  parseLocations(answer);
  const auto& data = member(answer, "data");
  stringOf(member(data, "email"));
  numberOf(member(data, "balance"));
  for (const auto& item : arrayOf(member(data, "items"))) objectOf(item);
  fields(answer, {"email", "plan", "balance"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  keln::fuzz::Input input(data, size);
  keln::http::ClientResponse answer;
  answer.status = (input.byte() << 8 | input.byte()) % 600;
  answer.body = std::string(input.rest());
  const auto decoded = keln::decodeResponse(answer);
  if (decoded) readAccepted(*decoded);
  keln::FriendlyError(input.rest(), answer.status);
  return 0;
}
