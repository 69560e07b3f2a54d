#pragma once

#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "host/runtime/clock.h"

namespace keln::host {

using Job = std::move_only_function<void()>;

namespace detail {
class Inbox;
}

// Hands jobs to a main queue from any thread. Stays valid after the queue has gone; what is
// posted then is dropped without running.
class Poster {
 public:
  void post(Job job) const;
  void postAfter(Clock::Duration delay, Job job) const;

 private:
  friend class MainQueue;
  explicit Poster(std::shared_ptr<detail::Inbox> inbox) : inbox_(std::move(inbox)) {}
  std::shared_ptr<detail::Inbox> inbox_;
};

// The host's one main queue. Every request, callback and state change of the host runs as a job
// on the thread that drives it; other threads only post to it.
//
// The queue does not run itself. A driver calls runReady() on the main thread whenever the wake-up
// hook fires or nextDeadline() has come: a plain loop on the real clock (PlainLoop), a GUI
// toolkit's event loop, or a test on the virtual clock (runFor).
class MainQueue {
 public:
  explicit MainQueue(const Clock& clock);
  // Drops the jobs still waiting without running them, then ends the tasks that are still
  // suspended (their frames are destroyed; nothing of theirs runs any more).
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  const Clock& clock() const { return clock_; }
  Poster poster() const { return Poster(inbox_); }

  // Any thread.
  void post(Job job);
  void postAfter(Clock::Duration delay, Job job);

  // Called from the posting thread, with the queue's lock held, after each post: a driver wakes
  // its main thread here. It must return quickly and must not post. Empty by default.
  void setWakeup(std::function<void()> wakeup);

  // Main thread. Runs the jobs posted so far, then the timers whose deadline has come, each in
  // order; jobs that these post wait for the next call.
  void runReady();
  // A posted job waits, or a timer's deadline has come.
  bool hasReady() const;
  std::optional<Clock::Instant> nextDeadline() const;

  // Used by spawn(): the queue keeps the frames of started tasks, to end them if it goes first.
  void adoptTask(std::coroutine_handle<> root);
  void forgetTask(std::coroutine_handle<> root);

 private:
  const Clock& clock_;
  std::shared_ptr<detail::Inbox> inbox_;
  std::unordered_set<void*> tasks_;  // frame addresses of the started, unfinished tasks
};

namespace detail {

// The jobs of one queue, shared with the Posters handed out.
class Inbox {
 public:
  explicit Inbox(const Clock& clock) : clock_(clock) {}

  void post(Job job);
  void postAfter(Clock::Duration delay, Job job);
  void setWakeup(std::function<void()> wakeup);
  std::deque<Job> takeReady();
  bool hasReady() const;
  std::optional<Clock::Instant> nextDeadline() const;
  // Refuses every later post; returns what was waiting, for the caller to drop outside the lock.
  std::deque<Job> close();

 private:
  void wakeLocked() const;

  const Clock& clock_;
  mutable std::mutex mu_;
  std::deque<Job> ready_;
  // By deadline, then by the order of posting.
  std::map<std::pair<Clock::Instant, std::uint64_t>, Job> timers_;
  std::uint64_t timerSequence_ = 0;
  std::function<void()> wakeup_;
  bool closed_ = false;
};

}  // namespace detail
}  // namespace keln::host
