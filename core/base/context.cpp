#include "core/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/thread.h"

namespace keln {
namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<ErrorKind> err;
  std::optional<Context::Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  std::thread::id firingThread;  // set while callbacks run outside the lock
  bool firing = false;
  Context::Registration parentLink;  // keeps this scope subscribed to its parent's end
  std::uint64_t timerKey = 0;

  ~ContextState();
  void end(ErrorKind why);
};

namespace {

// One thread ends every scope whose deadline has passed. It lives for the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }

  std::uint64_t add(Context::Clock::time_point when, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    const auto key = ++nextKey_;
    entries_.emplace(std::pair(when, key), std::move(state));
    keys_.emplace(key, when);
    wake_.notify_one();
    return key;
  }

  void remove(std::uint64_t key) {
    std::lock_guard lock(mu_);
    if (auto it = keys_.find(key); it != keys_.end()) {
      entries_.erase(std::pair(it->second, key));
      keys_.erase(it);
    }
  }

 private:
  DeadlineTimer() : thread_([this](std::stop_token stop) { run(stop); }) {}
  ~DeadlineTimer() {
    thread_.requestStop();
    wake_.notify_all();
  }

  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (entries_.empty()) {
        wake_.wait(lock, stop, [&] { return !entries_.empty(); });
        continue;
      }
      const auto first = entries_.begin();
      // A copy: the entry may be removed while this thread waits.
      const auto due = first->first.first;
      if (Context::Clock::now() < due) {
        // Wake early when an earlier deadline arrives or this one goes away.
        wake_.wait_until(lock, stop, due, [&] { return entries_.empty() || entries_.begin()->first.first != due; });
        continue;
      }
      auto state = first->second.lock();
      keys_.erase(first->first.second);
      entries_.erase(first);
      lock.unlock();
      if (state) state->end(ErrorKind::DeadlineExceeded);
      state.reset();  // its destructor takes this lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<std::pair<Context::Clock::time_point, std::uint64_t>, std::weak_ptr<ContextState>> entries_;
  std::map<std::uint64_t, Context::Clock::time_point> keys_;
  std::uint64_t nextKey_ = 0;
  Thread thread_;
};

}  // namespace

ContextState::~ContextState() {
  if (timerKey != 0) DeadlineTimer::instance().remove(timerKey);
}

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

Context Context::child(std::optional<Clock::time_point> deadline) const {
  auto state = std::make_shared<ContextState>();
  const auto inherited = this->deadline();
  if (inherited && (!deadline || *inherited < *deadline)) deadline = inherited;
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
  // and a timer for it harmless, so its error is not read here without the lock.
  if (deadline) {
    if (*deadline <= Clock::now()) {
      state->end(ErrorKind::DeadlineExceeded);
    } else {
      state->timerKey = detail::DeadlineTimer::instance().add(*deadline, weak);
    }
  }
  return Context(std::move(state));
}

Context Context::withCancel() const { return child(std::nullopt); }
Context Context::withDeadline(Clock::time_point deadline) const { return child(deadline); }
Context Context::withTimeout(Clock::duration timeout) const { return child(Clock::now() + timeout); }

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

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

// Waiters return once the scope has ended and its callbacks have run.
void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->err && !state_->firing; });
}

bool Context::waitFor(Clock::duration timeout) const { return waitUntil(Clock::now() + timeout); }

bool Context::waitUntil(Clock::time_point deadline) const {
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
