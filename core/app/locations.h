#pragma once

#include <string>
#include <vector>

#include "app/values.h"

namespace keln {

// One VPN location the user can choose.
struct Location {
  std::string ID;
  std::string Country;
  std::string Code;
  std::string City;
  std::string Region;  // empty for recommended locations
  bool Recommended = false;

  friend bool operator==(const Location&, const Location&) = default;
};

// The locations of the backend's answer: the recommended ones first, then those of each
// region, each identifier once and never empty.
std::vector<Location> parseLocations(const Json& answer);

}  // namespace keln
