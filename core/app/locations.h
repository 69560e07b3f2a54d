#pragma once

#include <vector>

#include "app/values.h"
#include "interfaces/location.h"

namespace keln {

// The locations of the backend's answer: the recommended ones first, then those of each
// region, each identifier once and never empty.
std::vector<Location> parseLocations(const Json& answer);

}  // namespace keln
