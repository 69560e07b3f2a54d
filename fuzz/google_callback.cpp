// The Google sign-in callback the website's page posts: the form, its base64url fields, the
// page's key, the decryption and the sealed JSON. The first byte chooses whether the rest is the
// form body as sent, or a plaintext that the target seals for the attempt as the page would.
#include <cstdlib>
#include <memory>

#include "core/account/google_flow.h"
#include "core/account/google_settings.h"
#include "core/base/encoding.h"
#include "core/i18n/i18n.h"
#include "fuzz/fuzz_input.h"
#include "tests/core/account/google_page.h"

namespace {

constexpr std::string_view origin = "https://keln.test";

std::shared_ptr<keln::GoogleFlow> startFlow() {
  auto flow = keln::newGoogleFlow(
      keln::Context::background(), "en", [](const keln::Context&, std::string_view) { return keln::Status(); },
      keln::GoogleSettings{std::string(origin), "", {}});
  if (!flow) std::abort();
  return *flow;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!keln::i18n::loadCatalogs()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An attempt accepts one callback; the next input gets a fresh one after that.
  static std::shared_ptr<keln::GoogleFlow> flow;
  if (!flow) flow = startFlow();
  keln::fuzz::Input input(data, size);
  keln::http::Request request;
  request.method = "POST";
  request.host = flow->host();
  request.path = flow->path();
  request.target = flow->path();
  request.headers.add("Origin", std::string(origin));
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  if (input.byte() % 2 == 0) {
    request.body = input.rest();
  } else {
    const auto sealed =
        keln::testing::sealCallback(keln::base64UrlEncode(flow->publicKey()), flow->state(), input.rest());
    request.body = keln::testing::callbackForm(sealed);
  }
  auto response = flow->ServeHTTP(request);
  if (response.afterWrite) {
    response.afterWrite();
    flow->close();
    flow.reset();
  }
  return 0;
}
