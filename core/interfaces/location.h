#pragma once

#include <string>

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

}  // namespace keln
