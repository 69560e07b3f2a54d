#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/base/context.h"

namespace keln {

// A one-shot event: raised once, stays raised; waiting afterwards returns at once.
class Signal {
 public:
  void raise();
  bool raised() const;
  void wait() const;
  // True when raised before the timeout.
  bool waitFor(std::chrono::steady_clock::duration timeout) const;
  // True when raised; false when the context ended first.
  bool wait(const Context& context) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool raised_ = false;
};

}  // namespace keln
