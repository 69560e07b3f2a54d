/*
 * Builds reduced copies of three answers from lists of member names, so an unlisted member does
 * not reach the result. A missing nested object comes back from member as null, which fields turns
 * into an empty object.
 */
#include "core/app/views.h"

namespace keln {

Json quotaView(const Json& answer) {
  Json view = fields(answer, {"tier", "limitBytes", "usedBytes", "remainingBytes", "resetAt"});
  view["balance"] =
      fields(member(answer, "balance"), {"walletAvailableBytes", "totalAvailableBytes", "consumedBytes", "limitBytes"});
  return view;
}

Json billingView(const Json& answer) {
  Json view = fields(answer, {"tier"});
  view["dataWallet"] = fields(member(answer, "dataWallet"), {"availableBytes"});
  Json packs = Json::array();
  for (const auto& pack : arrayOf(member(answer, "packs"))) {
    // Entries that are not objects are skipped: a list of one object and the number 5 gives one
    // pack.
    if (pack.is_object())
      packs.push_back(fields(pack, {"id", "name", "sizeLabel", "priceLabel", "badge", "dataBytes"}));
  }
  view["packs"] = std::move(packs);
  return view;
}

Json sessionView(const Json& answer) {
  Json view =
      fields(answer, {"status", "publicIp", "connectedAt", "rxBytes", "txBytes", "connectionState", "telemetryStatus"});
  view["location"] = fields(member(answer, "location"), {"id", "city", "country", "countryCode"});
  return view;
}

}  // namespace keln
