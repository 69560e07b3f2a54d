#pragma once

#include <vector>

#include "core/app/values.h"
#include "core/interfaces/location.h"

namespace keln {

// The locations of the backend's answer: the recommended ones first, then those of each
// region, each identifier once and never empty.
std::vector<Location> parseLocations(const Json& answer);

}  // namespace keln
