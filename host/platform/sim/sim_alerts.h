#pragma once

#include <functional>
#include <vector>

#include "host/platform/alerts.h"
#include "host/platform/sim/sim_effects.h"
#include "host/runtime/main_queue.h"

namespace keln::host {

// Alerts, simulated. By default an alert stays until the test dismisses it; with
// `dismissAtOnce` the user presses its button at once, for runs without a test.
class SimAlerts final : public Alerts {
 public:
  SimAlerts(MainQueue& queue, const SimEffects& effects) : queue_(queue), effects_(effects) {}

  void present(Alert alert, std::move_only_function<void()> dismissed) override;

  bool dismissAtOnce = false;

  // Every alert presented, oldest first.
  const std::vector<Alert>& presented() const { return presented_; }
  // How many are on screen now.
  std::size_t showing() const { return waiting_.size(); }
  // The user presses the button of the alert on top; false when none is shown.
  bool dismiss();

 private:
  MainQueue& queue_;
  const SimEffects& effects_;
  std::vector<Alert> presented_;
  std::vector<std::move_only_function<void()>> waiting_;  // the last one is on top
};

}  // namespace keln::host
