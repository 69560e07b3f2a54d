#pragma once

#include <chrono>
#include <functional>

namespace keln::testing {

// Polls `condition` until it holds or `limit` passes: for outcomes of other threads or processes
// that no test clock drives. Never a way to wait for a tick.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace keln::testing
