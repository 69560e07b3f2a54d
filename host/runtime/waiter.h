#pragma once

#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "host/runtime/main_queue.h"

namespace keln::host {

// A one-shot wait: one task awaits it, and the first resume() (from any thread, before or after
// the task suspended) hands it a value. The task always continues as a job on the main queue.
// Copies share the wait, so one copy can be stored where the event that ends it will find it.
template <class T>
class Waiter {
 public:
  explicit Waiter(MainQueue& queue) : state_(std::make_shared<State>(queue.poster())) {}

  // Only the first call counts; later ones do nothing.
  void resume(T value) const {
    std::coroutine_handle<> waiting;
    {
      std::lock_guard lock(state_->mu);
      if (state_->value) return;
      state_->value.emplace(std::move(value));
      waiting = std::exchange(state_->waiting, {});
    }
    if (waiting) state_->poster.post([waiting] { waiting.resume(); });
  }

  bool await_ready() const {
    std::lock_guard lock(state_->mu);
    return state_->value.has_value();
  }
  bool await_suspend(std::coroutine_handle<> awaiting) const {
    std::lock_guard lock(state_->mu);
    if (state_->value) return false;  // resumed meanwhile, on another thread
    state_->waiting = awaiting;
    return true;
  }
  T await_resume() const {
    std::lock_guard lock(state_->mu);
    return std::move(*state_->value);
  }

 private:
  struct State {
    explicit State(Poster queuePoster) : poster(std::move(queuePoster)) {}
    std::mutex mu;
    std::optional<T> value;
    std::coroutine_handle<> waiting;
    Poster poster;
  };
  std::shared_ptr<State> state_;
};

// Calls a platform operation that reports through a completion handler, and returns the wait for
// that handler: `co_await completionOf<R>(queue, [&](auto handler) { store.load(std::move(handler)); })`.
// The handler may run on any thread, at once or later; only its first call counts.
template <class T, class Start>
Waiter<T> completionOf(MainQueue& queue, Start&& start) {
  Waiter<T> waiter(queue);
  std::forward<Start>(start)([waiter](T value) { waiter.resume(std::move(value)); });
  return waiter;
}

}  // namespace keln::host
