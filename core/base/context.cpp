#include "core/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/clock.h"

namespace keln {
namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<ErrorKind> err;
  std::optional<Context::TimePoint> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  std::thread::id firingThread;  // set while callbacks run outside the lock
  bool firing = false;
  Context::Registration parentLink;  // keeps this scope subscribed to its parent's end
  Clock::Alarm deadlineAlarm;

  void end(ErrorKind why);
};

void ContextState::end(ErrorKind why) {
  std::map<std::uint64_t, std::function<void()>> toRun;
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = why;
    toRun.swap(callbacks);
    firing = true;
    firingThread = std::this_thread::get_id();
  }
  changed.notify_all();
  for (auto& [id, callback] : toRun) callback();
  {
    std::lock_guard lock(mu);
    firing = false;
    firingThread = {};
  }
  changed.notify_all();
}

}  // namespace detail

using detail::ContextState;

Context::Registration::Registration(std::weak_ptr<ContextState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration old(std::move(*this));
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  auto state = state_.lock();
  if (!state || id_ == 0) return;
  std::unique_lock lock(state->mu);
  if (state->callbacks.erase(id_) > 0) return;
  // The callback may be running right now; wait for it unless it is this thread's own.
  if (state->firingThread != std::this_thread::get_id()) {
    state->changed.wait(lock, [&] { return !state->firing; });
  }
}

Context Context::background() { return Context(std::make_shared<ContextState>()); }

Context Context::child(std::optional<TimePoint> deadline, const Clock& clock) const {
  auto state = std::make_shared<ContextState>();
  const auto inherited = this->deadline();
  // The parent's earlier deadline ends this child with the parent; it needs no alarm of its own.
  const bool ownDeadline = deadline && (!inherited || *deadline <= *inherited);
  if (inherited && !ownDeadline) deadline = inherited;
  state->deadline = deadline;
  std::weak_ptr<ContextState> weak = state;
  state->parentLink = onDone([weak, parent = state_] {
    if (auto s = weak.lock()) {
      std::optional<ErrorKind> why;
      {
        std::lock_guard lock(parent->mu);
        why = parent->err;
      }
      s->end(why.value_or(ErrorKind::Canceled));
    }
  });
  // The parent may already have ended this child, on another thread; ending it again is a no-op
  // and an alarm for it harmless, so its error is not read here without the lock.
  if (ownDeadline && *deadline <= clock.now()) {
    state->end(ErrorKind::DeadlineExceeded);
  } else if (ownDeadline) {
    auto alarm = clock.alarmAt(*deadline, [weak] {
      if (auto s = weak.lock()) s->end(ErrorKind::DeadlineExceeded);
    });
    std::lock_guard lock(state->mu);
    state->deadlineAlarm = std::move(alarm);
  }
  return Context(std::move(state));
}

Context Context::withCancel() const { return child(std::nullopt, Clock::real()); }
Context Context::withDeadline(TimePoint deadline) const { return child(deadline, Clock::real()); }
Context Context::withDeadline(TimePoint deadline, const Clock& clock) const { return child(deadline, clock); }
Context Context::withTimeout(Duration timeout) const { return withTimeout(timeout, Clock::real()); }
Context Context::withTimeout(Duration timeout, const Clock& clock) const { return child(clock.now() + timeout, clock); }

void Context::cancel() const { state_->end(ErrorKind::Canceled); }

std::optional<ErrorKind> Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Error Context::error() const {
  const auto why = err().value_or(ErrorKind::Canceled);
  return why == ErrorKind::DeadlineExceeded ? Error("context deadline exceeded", ErrorKind::DeadlineExceeded)
                                            : Error("context canceled", ErrorKind::Canceled);
}

std::optional<Context::TimePoint> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

// Waiters return once the scope has ended and its callbacks have run.
void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->err && !state_->firing; });
}

bool Context::waitFor(Duration timeout) const { return waitUntil(std::chrono::steady_clock::now() + timeout); }

bool Context::waitUntil(TimePoint deadline) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_until(lock, deadline, [&] { return state_->err && !state_->firing; });
}

Context::Registration Context::onDone(std::function<void()> callback) const {
  std::unique_lock lock(state_->mu);
  if (state_->err) {
    lock.unlock();
    callback();
    return {};
  }
  const auto id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(callback));
  return Registration(state_, id);
}

}  // namespace keln
