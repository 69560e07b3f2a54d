/*
 * Collects jobs and timers from any thread in a mutex-guarded inbox and runs them on the thread
 * that calls runReady(). The queue and its posters share the inbox, so a poster that outlives the
 * queue finds it closed. Jobs are taken out in batches and run outside the lock, so they may post
 * again without deadlock.
 */
#include "host/runtime/main_queue.h"

#include <vector>

namespace keln::host {

void Poster::post(Job job) const { inbox_->post(std::move(job)); }

void Poster::postAfter(Clock::Duration delay, Job job) const { inbox_->postAfter(delay, std::move(job)); }

MainQueue::MainQueue(const Clock& clock) : clock_(clock), inbox_(std::make_shared<detail::Inbox>(clock)) {}

MainQueue::~MainQueue() {
  { auto dropped = inbox_->close(); }
  // A task's frame owns the frames of what it awaits, so ending the roots ends them all.
  auto tasks = std::exchange(tasks_, {});
  // Destroying a root frame calls forgetTask(), which erases from tasks_; walking the exchanged
  // set keeps the iteration valid.
  for (void* frame : tasks) std::coroutine_handle<>::from_address(frame).destroy();
}

void MainQueue::post(Job job) { inbox_->post(std::move(job)); }

void MainQueue::postAfter(Clock::Duration delay, Job job) { inbox_->postAfter(delay, std::move(job)); }

void MainQueue::setWakeup(std::function<void()> wakeup) { inbox_->setWakeup(std::move(wakeup)); }

void MainQueue::runReady() {
  auto batch = inbox_->takeReady();
  for (auto& job : batch) job();
}

bool MainQueue::hasReady() const { return inbox_->hasReady(); }

std::optional<Clock::Instant> MainQueue::nextDeadline() const { return inbox_->nextDeadline(); }

void MainQueue::adoptTask(std::coroutine_handle<> root) { tasks_.insert(root.address()); }

void MainQueue::forgetTask(std::coroutine_handle<> root) { tasks_.erase(root.address()); }

namespace detail {

void Inbox::post(Job job) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();  // the job's captures are released outside the lock
    return;
  }
  ready_.push_back(std::move(job));
  wakeLocked();
}

void Inbox::postAfter(Clock::Duration delay, Job job) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    return;
  }
  // The sequence number keeps timers with equal deadlines distinct and in posting order.
  timers_.emplace(std::pair(clock_.now() + delay, timerSequence_++), std::move(job));
  wakeLocked();
}

void Inbox::setWakeup(std::function<void()> wakeup) {
  std::lock_guard lock(mu_);
  // Hooks run under this lock, so once this returns the old one is neither running nor called
  // again.
  wakeup_ = std::move(wakeup);
}

std::deque<Job> Inbox::takeReady() {
  std::lock_guard lock(mu_);
  auto batch = std::exchange(ready_, {});
  const auto now = clock_.now();
  // Due timers go behind the posted jobs: with deadlines 5, 8 and 12 at time 8, the first two
  // move.
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    batch.push_back(std::move(timers_.begin()->second));
    timers_.erase(timers_.begin());
  }
  return batch;
}

bool Inbox::hasReady() const {
  std::lock_guard lock(mu_);
  return !ready_.empty() || (!timers_.empty() && timers_.begin()->first.first <= clock_.now());
}

std::optional<Clock::Instant> Inbox::nextDeadline() const {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

std::deque<Job> Inbox::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  wakeup_ = nullptr;
  auto waiting = std::exchange(ready_, {});
  for (auto& [deadline, job] : timers_) waiting.push_back(std::move(job));
  timers_.clear();
  return waiting;
}

void Inbox::wakeLocked() const {
  if (wakeup_) wakeup_();
}

}  // namespace detail
}  // namespace keln::host
