#pragma once

#include <chrono>
#include <functional>

namespace keln::testing {

// How long a test waits for what normally takes a moment: enough for a machine ten times slower
// and busy. Only a failing test ever waits it out.
inline constexpr std::chrono::seconds patience{60};

// Polls `condition` until it holds or `limit` passes: for outcomes of other threads or processes
// that no test clock drives. Never a way to wait for a tick.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = patience);

}  // namespace keln::testing
