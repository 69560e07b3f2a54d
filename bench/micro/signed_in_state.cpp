/*
 * Builds the fixed data the micro-benchmarks run on: sample backend answers as JSON text, states
 * made from them, and one status line. The locations answer is generated from a table, the other
 * three are literals, and backendAnswers keeps the four together for the life of the process.
 * signedInState decodes those texts and passes them to the view readers, then fills in tunnel,
 * preferences and analytics by hand. The pieces have to agree: the id nl-ams and the traffic
 * counters recur in several of them, so a change to one needs the same change elsewhere.
 */
#include "bench/micro/signed_in_state.h"

#include <array>
#include <string_view>

#include "core/app/locations.h"
#include "core/app/views.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace keln::bench {
namespace {

using nlohmann::json;

struct Place {
  std::string_view country;
  std::string_view code;
  std::string_view city;
};

struct Region {
  std::string_view name;
  std::vector<Place> places;
};

// Built on first use and shared by reference afterwards. Row order matters, because
// locationsAnswer picks its recommended places by position.
const std::array<Region, 4>& regions() {
  static const std::array<Region, 4> table{{
      {"Europe",
       {{"Netherlands", "NL", "Amsterdam"},
        {"Germany", "DE", "Frankfurt"},
        {"Germany", "DE", "Berlin"},
        {"United Kingdom", "GB", "London"},
        {"France", "FR", "Paris"},
        {"Poland", "PL", "Warsaw"},
        {"Ukraine", "UA", "Kyiv"},
        {"Ukraine", "UA", "Lviv"},
        {"Sweden", "SE", "Stockholm"},
        {"Switzerland", "CH", "Zürich"},
        {"Spain", "ES", "Madrid"},
        {"Italy", "IT", "Milan"},
        {"Czechia", "CZ", "Prague"},
        {"Finland", "FI", "Helsinki"},
        {"Romania", "RO", "Bucharest"}}},
      {"Americas",
       {{"United States", "US", "New York"},
        {"United States", "US", "Los Angeles"},
        {"United States", "US", "Miami"},
        {"Canada", "CA", "Toronto"},
        {"Brazil", "BR", "São Paulo"},
        {"Mexico", "MX", "Mexico City"}}},
      {"Asia",
       {{"Japan", "JP", "Tokyo"},
        {"Singapore", "SG", "Singapore"},
        {"India", "IN", "Mumbai"},
        {"South Korea", "KR", "Seoul"},
        {"Hong Kong", "HK", "Hong Kong"},
        {"Indonesia", "ID", "Jakarta"}}},
      {"Oceania & Africa",
       {{"Australia", "AU", "Sydney"}, {"New Zealand", "NZ", "Auckland"}, {"South Africa", "ZA", "Johannesburg"}}},
  }};
  return table;
}

// Joins the country code, a dash and the first three bytes of the city, then lowers ASCII
// capitals: NL and Amsterdam give nl-ams. The cut counts bytes, not letters: "Zü" already takes
// three in UTF-8, so Zürich gives ch-zü. A city whose third byte falls inside a character would
// yield broken UTF-8, and two cities of one country with the same first three bytes would share an
// id.
std::string locationId(const Place& place) {
  std::string id = std::string(place.code) + "-" + std::string(place.city.substr(0, 3));
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return id;
}

json locationItem(const Place& place) {
  return {{"id", locationId(place)}, {"country", place.country}, {"countryCode", place.code}, {"city", place.city}};
}

std::string locationsAnswer() {
  json recommended = json::array();
  // Picks Amsterdam, Frankfurt and New York; they appear again under their regions with the same
  // ids.
  for (const auto& place : {regions()[0].places[0], regions()[0].places[1], regions()[1].places[0]}) {
    recommended.push_back(locationItem(place));
  }
  json regionList = json::array();
  for (const auto& region : regions()) {
    json items = json::array();
    for (const auto& place : region.places) items.push_back(locationItem(place));
    regionList.push_back({{"name", region.name}, {"locations", std::move(items)}});
  }
  return toJson({{"recommended", std::move(recommended)}, {"regions", std::move(regionList)}});
}

// The figures add up: 10737418240 of limit less 2147483648 used, plus 5368709120 in the wallet,
// leaves 13958643712. The wallet amount is also the availableBytes of billingAnswer.
constexpr std::string_view quotaAnswer =
    R"({"tier":"free","limitBytes":10737418240,"usedBytes":2147483648,"remainingBytes":13958643712,)"
    R"("resetAt":"2025-07-01T00:00:00Z","balance":{"walletAvailableBytes":5368709120,)"
    R"("totalAvailableBytes":13958643712,"consumedBytes":2147483648,"limitBytes":10737418240},)"
    R"("periodStart":"2025-06-01T00:00:00Z","plan":{"id":"free","name":"Free"}})";

// Pack sizes count a GB as 1024³ bytes, so the 5 GB pack holds 5 × 1073741824 = 5368709120.
constexpr std::string_view billingAnswer =
    R"({"tier":"free","currency":"USD","dataWallet":{"availableBytes":5368709120,"updatedAt":"2025-06-12T09:14:03Z"},)"
    R"("packs":[{"id":"starter","name":"Starter","sizeLabel":"5 GB","priceLabel":"$2.99","badge":"",)"
    R"("dataBytes":5368709120},{"id":"standard","name":"Standard","sizeLabel":"20 GB","priceLabel":"$7.99",)"
    R"("badge":"Popular","dataBytes":21474836480},{"id":"pro","name":"Pro","sizeLabel":"100 GB",)"
    R"("priceLabel":"$24.99","badge":"Best value","dataBytes":107374182400}]})";

constexpr std::string_view sessionAnswer =
    R"({"status":"active","publicIp":"185.107.56.14","connectedAt":"2025-06-12T09:20:41.52Z",)"
    R"("rxBytes":734003200,"txBytes":94371840,"connectionState":"connected","telemetryStatus":"reporting",)"
    R"("location":{"id":"nl-ams","city":"Amsterdam","country":"Netherlands","countryCode":"NL"},)"
    R"("deviceId":"macos-5f0c2b9e8d7a4c61b3e2f1a0d9c8b7a6","profileEnabled":true})";

// Text that does not parse becomes an empty object instead of an error, so a slip in one of the
// literals above would show up as an empty view, not as a failure here.
json decoded(std::string_view text) { return decodeJson(text).value_or(json::object()); }

std::optional<AnalyticsView> analyticsWindow() {
  AnalyticsView view{"7c1e9a52-4b0d-4f8e-9a63-2d5b8c0e1f47", {}};
  const std::array<std::pair<std::string_view, json>, 6> kinds{{
      {"app_open", json::object()},
      {"login", {{"method", "password"}}},
      {"select_item", {{"content_type", "vpn_location"}, {"item_id", "nl-ams"}}},
      {"vpn_connect_started", {{"location_id", "nl-ams"}}},
      {"vpn_connected", {{"location_id", "nl-ams"}}},
      {"setting_changed", {{"setting", "killSwitch"}, {"enabled", true}}},
  }};
  // Sixteen events over six kinds make two full rounds and four more, so the first four kinds
  // occur three times and the last two twice. Sequence numbers start at 1, hence the minus one
  // before the modulo: event 7 is app_open again.
  for (std::uint64_t sequence = 1; sequence <= 16; ++sequence) {
    const auto& [name, params] = kinds[(sequence - 1) % kinds.size()];
    view.Events.push_back({sequence, std::string(name), params});
  }
  return view;
}

// A malformed timestamp turns into a default Time without any report.
Time at(std::string_view text) { return parseRfc3339(text).value_or(Time{}); }

}  // namespace

// The literals are copied into owned strings once, on the first call; the reference stays valid
// until the program exits.
const BackendAnswers& backendAnswers() {
  static const BackendAnswers answers{locationsAnswer(), std::string(quotaAnswer), std::string(billingAnswer),
                                      std::string(sessionAnswer)};
  return answers;
}

// Parses the answers anew on each call and returns an independent state, so a benchmark should
// call it before its timed loop.
State signedInState() {
  const auto& answers = backendAnswers();
  State state;
  state.Platform = "macos_wireguard";
  state.Version = "0.1.2";
  state.Analytics = analyticsWindow();
  state.Language = "en";
  state.Authenticated = true;
  state.Email = "olena.kovalenko@example.com";
  state.Preferences.Location = "nl-ams";
  // These ids must match what locationId makes from the table: ua-lvi is Lviv, jp-tok is Tokyo.
  state.Preferences.Favorites = {"nl-ams", "de-fra", "ua-lvi", "jp-tok"};
  state.Preferences.AnalyticsEnabled = true;
  state.Locations = parseLocations(decoded(answers.locations));
  state.Quota = quotaView(decoded(answers.quota));
  state.Billing = billingView(decoded(answers.billing));
  state.Session = sessionView(decoded(answers.session));
  // Counters and times equal those in runningTunnelStatusLine, and the counters also equal those
  // in sessionAnswer.
  state.Tunnel = {.Installed = true,
                  .Running = true,
                  .RX = 734003200,
                  .TX = 94371840,
                  .Handshake = at("2025-06-12T10:02:17.318Z"),
                  .Started = at("2025-06-12T09:20:41.209Z"),
                  .Location = "nl-ams",
                  .KillSwitch = true,
                  .Error = ""};
  // Set by hand, not worked out from the tunnel fields above, so the two have to be kept in step.
  state.Status = TunnelState::Connected;
  state.LastSync = at("2025-06-12T10:02:05.871Z");
  return state;
}

// Fields not set here keep their defaults; the tunnel is installed but not marked as running.
State signedOutState() {
  State state;
  state.Platform = "macos_wireguard";
  state.Version = "0.1.2";
  state.Language = "en";
  state.Tunnel.Installed = true;
  return state;
}

// clang-format off
std::string runningTunnelStatusLine(std::uint64_t id) {
  // The result is ready-made JSON put in as it stands, so it must remain valid by itself. Just the
  // id varies, and its digits change the line's length.
  return JsonWriter()
      .beginObject()
      .key("id").unsignedInteger(id)
      .key("result").raw(R"({"installed":true,"running":true,"rx":734003200,"tx":94371840,)"
                         R"("handshake":"2025-06-12T10:02:17.318Z","started":"2025-06-12T09:20:41.209Z",)"
                         R"("location":"nl-ams","killSwitch":true})")
      .endObject()
      .take();
}
// clang-format on

}  // namespace keln::bench
