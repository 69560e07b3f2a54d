#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "host/desktop/desktop_run.h"

namespace keln::host {

struct Outcome {
  bool allSteps = false;       // every step finished in time
  bool endedByItself = false;  // Keln quit before the test asked it to
};

// Runs Keln, taking each step in turn once the one before has returned true (each polled on the
// main loop, within `limit` for all of them), then quits it as the user would ("Disconnect and
// Quit"), and ends the loop in any case 15 s after that.
Outcome runDesktopSteps(DesktopApp& app, std::vector<std::function<bool()>> steps, std::chrono::seconds limit);

}  // namespace keln::host
