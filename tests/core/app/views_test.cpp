/*
 * Runs quotaView, billingView and sessionView over decoded answers and compares the written text
 * with exact expectations. A view lets only listed scalar members through and drops the rest, but
 * its nested objects and lists are there even when the answer lacks them or has another type in
 * their place. One table drives all three views through function pointers.
 */
#include "core/app/views.h"
#include "core/json/reader.h"

#include <gtest/gtest.h>

namespace keln {
namespace {

std::string viewOf(Json (*view)(const Json&), std::string_view answer) {
  JsonWriter out;
  // The result is compared as text, so number format counts too: 2.5 and 1073741824 must come out
  // as they went in.
  out.value(view(decodeJson(answer).value()));
  return out.take();
}

TEST(AccountViews, KeepOnlyListedScalarsAndAlwaysTheirNestedObjects) {
  struct Case {
    const char* name;
    Json (*view)(const Json&);
    std::string_view answer;
    std::string_view expected;
  };
  // Listed members keep their type as long as it is scalar: limitBytes stays the string "5" and
  // resetAt stays null, while tier is dropped for being an object. Among the packs, "a" and 3 are
  // skipped, but {} remains as an empty pack because it is an object. The filter also works inside
  // nested objects, so the session's location loses its region.
  const Case cases[] = {
      {"quota of an empty answer", quotaView, "{}", R"({"balance":{}})"},
      {"quota with odd member types", quotaView,
       R"({"remainingBytes":0,"limitBytes":"5","extra":1,"balance":[1],"tier":{"x":1},"resetAt":null})",
       R"({"balance":{},"limitBytes":"5","remainingBytes":0,"resetAt":null})"},
      {"quota balance", quotaView,
       R"({"tier":"free","usedBytes":7,"balance":{"walletAvailableBytes":1,"totalAvailableBytes":2,)"
       R"("consumedBytes":3,"limitBytes":4,"other":5}})",
       R"({"balance":{"consumedBytes":3,"limitBytes":4,"totalAvailableBytes":2,"walletAvailableBytes":1},)"
       R"("tier":"free","usedBytes":7})"},
      {"billing without packs", billingView, R"({"tier":null})", R"({"dataWallet":{},"packs":[],"tier":null})"},
      {"billing packs skip non-objects", billingView,
       R"({"dataWallet":{"availableBytes":9,"x":1},"packs":["a",{"id":"p","name":"N","sizeLabel":"1 GB",)"
       R"("priceLabel":"$1","badge":null,"dataBytes":1073741824,"hidden":true},3,{}]})",
       R"({"dataWallet":{"availableBytes":9},"packs":[{"badge":null,"dataBytes":1073741824,"id":"p",)"
       R"("name":"N","priceLabel":"$1","sizeLabel":"1 GB"},{}]})"},
      {"billing packs not an array", billingView, R"({"packs":{"id":"p"}})", R"({"dataWallet":{},"packs":[]})"},
      {"session", sessionView,
       R"({"status":"active","publicIp":"192.0.2.1","connectedAt":"2024-01-01T00:00:00Z","rxBytes":1,)"
       R"("txBytes":2.5,"connectionState":"up","telemetryStatus":"ok","deviceId":"d",)"
       R"("location":{"id":"de","city":"Berlin","country":"Germany","countryCode":"DE","region":"eu"}})",
       R"({"connectedAt":"2024-01-01T00:00:00Z","connectionState":"up","location":{"city":"Berlin",)"
       R"("country":"Germany","countryCode":"DE","id":"de"},"publicIp":"192.0.2.1","rxBytes":1,)"
       R"("status":"active","telemetryStatus":"ok","txBytes":2.5})"},
      {"session with location not an object", sessionView, R"({"location":"de","status":[1]})", R"({"location":{}})"},
      {"answer not an object", sessionView, "[1]", R"({"location":{}})"},
  };
  // Several rows share a view, so a failure prints the row's name.
  for (const auto& c : cases) EXPECT_EQ(viewOf(c.view, c.answer), c.expected) << c.name;
}

}  // namespace
}  // namespace keln
