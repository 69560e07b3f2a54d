/*
 * Alternates between running the queue's ready jobs and sleeping until the wake-up hook, the next
 * deadline or quit() ends the wait.
 */
#include "host/runtime/plain_loop.h"

namespace keln::host {

PlainLoop::PlainLoop(MainQueue& queue) : queue_(queue) {
  queue_.setWakeup([this] { wake(); });
}

PlainLoop::~PlainLoop() { queue_.setWakeup(nullptr); }

void PlainLoop::run() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (quitting_) return;
      // Cleared before runReady(), so a post made during the batch sets it again and the wait
      // below returns at once.
      pending_ = false;
    }
    queue_.runReady();
    if (queue_.hasReady()) continue;
    const auto deadline = queue_.nextDeadline();
    std::unique_lock lock(mu_);
    const auto woken = [this] { return pending_ || quitting_; };
    if (deadline) {
      woken_.wait_until(lock, *deadline, woken);
    } else {
      woken_.wait(lock, woken);
    }
  }
}

void PlainLoop::quit() {
  std::lock_guard lock(mu_);
  quitting_ = true;
  woken_.notify_one();
}

void PlainLoop::wake() {
  std::lock_guard lock(mu_);
  pending_ = true;
  woken_.notify_one();
}

}  // namespace keln::host
