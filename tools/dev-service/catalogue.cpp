/*
 * Holds the fixed locations, regions, packs and Google accounts of the development world as
 * compile-time tables. The spans and pointers handed out refer straight into these tables, so they
 * stay valid for the whole run and callers free nothing.
 */
#include "tools/dev-service/catalogue.h"

#include <algorithm>
#include <array>

namespace keln::dev {
namespace {

// The region must match a name in regionTable letter for letter, and ids must be unique, since
// findLocation() stops at the first match.
constexpr std::array locationTable{
    Location{"nl-ams", "Netherlands", "NL", "Amsterdam", "Europe", true, "185.107.56.21"},
    Location{"de-lim", "Germany", "DE", "Limburg an der Lahn", "Europe", true, "185.220.101.47"},
    Location{"ua-lwo", "Ukraine", "UA", "Lviv", "Europe", false, "91.245.76.18"},
    Location{"pl-waw", "Poland", "PL", "Warsaw", "Europe", false, "146.59.18.202"},
    Location{"jp-tyo", "Japan", "JP", "Tokyo", "Asia", false, "45.76.101.12"},
    Location{"sg-sin", "Singapore", "SG", "Singapore", "Asia", false, "139.180.140.66"},
    Location{"us-nyc", "United States", "US", "New York", "Americas", false, "192.241.130.5"},
    Location{"ca-yto", "Canada", "CA", "Toronto", "Americas", false, "159.203.45.118"},
};

constexpr std::array<std::string_view, 3> regionTable{"Europe", "Asia", "Americas"};

// The size label is written by hand and must agree with the bytes: 5 GB is 5 * 2^30 =
// 5,368,709,120.
constexpr std::array packTable{
    Pack{"pack-5gb", "Starter", "5 GB", "$2.99", "", 5 * gibibyte},
    Pack{"pack-20gb", "Standard", "20 GB", "$7.99", "Popular", 20 * gibibyte},
    Pack{"pack-100gb", "Pro", "100 GB", "$24.99", "Best value", 100 * gibibyte},
};

// The subject stays text, as its 21 digits do not fit in 64 bits.
constexpr std::array googleTable{
    GoogleAccount{"alex.google@keln.test", "Alex Developer", "104729384756102938475"},
    GoogleAccount{"sam.google@keln.test", "Sam Tester", "118273645509182736450"},
};

}  // namespace

std::span<const Location> locations() { return locationTable; }

// Compares the whole id, case included; an unknown one gives nullptr.
const Location* findLocation(std::string_view id) {
  const auto it = std::ranges::find(locationTable, id, &Location::id);
  return it == locationTable.end() ? nullptr : &*it;
}

std::span<const std::string_view> regionNames() { return regionTable; }
std::span<const Pack> packs() { return packTable; }
std::span<const GoogleAccount> googleAccounts() { return googleTable; }

const GoogleAccount* findGoogleAccount(std::string_view email) {
  const auto it = std::ranges::find(googleTable, email, &GoogleAccount::email);
  return it == googleTable.end() ? nullptr : &*it;
}

}  // namespace keln::dev
