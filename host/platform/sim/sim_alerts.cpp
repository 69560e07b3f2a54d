#include "host/platform/sim/sim_alerts.h"

namespace keln::host {

void SimAlerts::present(Alert alert, std::move_only_function<void()> dismissed) {
  effects_.alert(alert.informativeText);
  presented_.push_back(std::move(alert));
  waiting_.push_back(std::move(dismissed));
  if (dismissAtOnce) dismiss();
}

bool SimAlerts::dismiss() {
  if (waiting_.empty()) return false;
  auto dismissed = std::move(waiting_.back());
  waiting_.pop_back();
  // The alert returns to whoever presented it on the main queue, as a modal one would.
  if (dismissed) queue_.post(std::move(dismissed));
  return true;
}

}  // namespace keln::host
