#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/error.h"

namespace keln {

class Clock;

namespace detail {
struct ContextState;
}

// A cancellable scope for waiting work, with an optional deadline. Children end with their
// parent. Copies share one scope. Every wait on the network, the host or a timer takes one.
// Deadlines run on the real clock unless a `Clock` is given.
class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // Unregisters its callback when destroyed; the callback never runs after that returns.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    Registration(std::weak_ptr<detail::ContextState> state, std::uint64_t id);
    std::weak_ptr<detail::ContextState> state_;
    std::uint64_t id_ = 0;
  };

  // A root scope that ends only when cancelled.
  static Context background();

  Context withCancel() const;
  Context withDeadline(TimePoint deadline) const;
  Context withDeadline(TimePoint deadline, const Clock& clock) const;
  Context withTimeout(Duration timeout) const;
  Context withTimeout(Duration timeout, const Clock& clock) const;

  // Ends this scope and its children; harmless when already ended.
  void cancel() const;

  // Why the scope ended, or nothing while it runs.
  std::optional<ErrorKind> err() const;
  bool done() const { return err().has_value(); }
  // The error a waiting operation returns when the scope has ended.
  Error error() const;
  std::optional<TimePoint> deadline() const;

  // Waiting returns once the scope has ended and its callbacks have run.
  void wait() const;
  // True when the scope ended before the timeout, which is real time.
  bool waitFor(Duration timeout) const;
  bool waitUntil(TimePoint deadline) const;

  // Runs `callback` once when the scope ends: at once, on this thread, when it already has.
  // Otherwise on the thread that ends it; the callback must not block.
  [[nodiscard]] Registration onDone(std::function<void()> callback) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  Context child(std::optional<TimePoint> deadline, const Clock& clock) const;
  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace keln
