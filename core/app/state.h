#pragma once

#include <string>

#include "core/interfaces/state.h"
#include "core/json/writer.h"

namespace keln {

// The state's JSON: members in declaration order, arrays never null, views always objects.
std::string stateJson(const State& state);

// The tunnel as the state shows it: members in order, the error only when set.
void writeTunnelStatus(JsonWriter& out, const TunnelStatus& status);

}  // namespace keln
