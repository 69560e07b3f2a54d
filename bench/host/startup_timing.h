#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace keln::bench {

using Nanoseconds = std::chrono::nanoseconds;

// One start of keln-core, timed from just before the spawn.
struct CoreStart {
  Nanoseconds firstRequest{};  // its first request line ("languages") arrived
  Nanoseconds ready{};         // its "ready" line arrived (the earlier requests answered at once)
};

// Starts the core, answers start-up, stops it again; the core's exit is not timed but waited
// for, so no run overlaps the next.
Result<CoreStart> timeCoreStart(const std::string& core);

// Spawn to exit of a program started without arguments, which must end with `status`: one that
// does nothing is the floor any start pays.
Result<Nanoseconds> timeSpawnToExit(const std::string& program, int status = 0);

struct Spread {
  double medianMs = 0;
  double minMs = 0;
  double p90Ms = 0;
};
Spread spreadOf(std::vector<Nanoseconds> samples);

}  // namespace keln::bench
