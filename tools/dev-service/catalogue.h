#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace keln::dev {

// The fixed offer of the development world: server locations, top-up packs and the Google
// accounts the sign-in page lets a developer choose from.

struct Location {
  std::string_view id;
  std::string_view country;
  std::string_view countryCode;
  std::string_view city;
  std::string_view region;  // the group it is listed under
  bool recommended;
  std::string_view exitAddress;  // the public address a session there shows
};

struct Pack {
  std::string_view id;
  std::string_view name;
  std::string_view sizeLabel;
  std::string_view priceLabel;
  std::string_view badge;
  std::int64_t dataBytes;
};

struct GoogleAccount {
  std::string_view email;
  std::string_view name;
  std::string_view subject;  // Google's stable user number
};

constexpr std::int64_t gibibyte = std::int64_t{1} << 30;

std::span<const Location> locations();
const Location* findLocation(std::string_view id);
// Region names in the order they are listed.
std::span<const std::string_view> regionNames();
std::span<const Pack> packs();
std::span<const GoogleAccount> googleAccounts();
const GoogleAccount* findGoogleAccount(std::string_view email);

}  // namespace keln::dev
