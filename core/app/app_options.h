#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/base/clock.h"
#include "core/base/time.h"
#include "core/telemetry/product_journal.h"

namespace keln {

// The fixed durations and clocks of the application; tests shorten them.
struct AppOptions {
  std::chrono::milliseconds pollInterval = std::chrono::seconds(2);      // tunnel poll
  std::chrono::milliseconds refreshInterval = std::chrono::seconds(60);  // periodic account refresh
  std::chrono::milliseconds startupRefreshDeadline = std::chrono::seconds(40);
  std::chrono::milliseconds periodicRefreshDeadline = std::chrono::seconds(35);
  std::chrono::milliseconds freshHandshake = std::chrono::seconds(180);  // a handshake younger than this is "connected"
  std::chrono::milliseconds reconnectAfter =
      std::chrono::seconds(90);                            // a run older than this without one is "reconnecting"
  std::function<Time()> now = [] { return Time::now(); };  // compared with the host's times
  const Clock* clock = &Clock::real();                     // what the tickers run on
  std::string websiteOrigin;                               // where the release manifest lives
  ProductJournalOptions journal;
};

}  // namespace keln
