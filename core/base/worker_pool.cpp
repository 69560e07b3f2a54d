/*
 * Runs queued tasks on threads that are started on demand and leave after idling. submit queues a
 * task under mu_ and then wakes a worker or starts one; work takes tasks in order and runs them
 * with the lock released. busy_ counts a task from queueing until it has ended, which is what
 * drain waits on. A leaving worker cannot join itself, so it only marks its entry finished, and a
 * later submit or drain joins it.
 */
#include "core/base/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace keln {
namespace {

// The pool whose task this thread is running, if any.
thread_local const WorkerPool* runningPool = nullptr;

}  // namespace

WorkerPool::WorkerPool(Options options) : options_(options) {}

WorkerPool::~WorkerPool() { drain(std::chrono::milliseconds::max()); }

bool WorkerPool::submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (draining_) return false;
  reapFinishedLocked();
  queue_.push_back(std::move(task));
  ++busy_;
  if (idle_ > 0 || workers_.size() >= options_.maxThreads) {
    wake_.notify_one();
    return true;
  }
  // The entry comes first because the thread needs its iterator, which stays valid while other
  // entries come and go. The new thread blocks on mu_ until submit returns, so self->thread is set
  // before the worker does anything.
  auto self = workers_.emplace(workers_.end());
  try {
    self->thread = Thread([this, self] { work(self); });
  } catch (const std::system_error&) {
    workers_.erase(self);
    if (!workers_.empty()) return true;  // an existing thread takes it in turn
    queue_.pop_back();
    --busy_;
    return false;
  }
  return true;
}

void WorkerPool::work(std::list<Worker>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (draining_) break;
      ++idle_;
      const bool woken = wake_.wait_for(lock, options_.idleTimeout, [&] { return !queue_.empty() || draining_; });
      --idle_;
      // idle_ no longer counts this worker here. With keptIdle at 2, the third idle worker sees
      // two others and leaves, while each of the last two sees one and stays.
      if (!woken && idle_ >= options_.keptIdle) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    runningPool = this;
    task();
    task = nullptr;  // what it holds goes before the pool hears it ended
    runningPool = nullptr;
    lock.lock();
    --busy_;
    if (draining_) settled_.notify_all();
  }
  self->finished = true;
}

void WorkerPool::reapFinishedLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->finished) {
      ++it;
      continue;
    }
    it->thread.join();  // it only has to return
    it = workers_.erase(it);
  }
}

bool WorkerPool::drain(std::chrono::milliseconds timeout) {
  // A task that drains its own pool is itself counted in busy_ until it returns, so it waits for a
  // count of one; zero would never come.
  const bool fromOwnTask = runningPool == this;
  std::unique_lock lock(mu_);
  draining_ = true;
  wake_.notify_all();
  const auto done = [&] { return settled(fromOwnTask ? 1 : 0); };
  // The maximum gets an untimed wait, since adding it to the current time would overflow.
  if (timeout == std::chrono::milliseconds::max()) {
    settled_.wait(lock, done);
  } else if (!settled_.wait_for(lock, timeout, done)) {
    return false;
  }
  std::list<Worker> leaving;
  leaving.swap(workers_);
  if (fromOwnTask) {
    // This thread is still inside its task: it stays for the destructor, the others end.
    const auto self = std::ranges::find_if(leaving, [](const Worker& worker) { return worker.thread.isCurrent(); });
    if (self != leaving.end()) workers_.splice(workers_.end(), leaving, self);
  }
  // Workers need mu_ to notice the draining and mark themselves finished, so joining them with the
  // lock held would deadlock.
  lock.unlock();
  for (auto& worker : leaving) worker.thread.join();
  return true;
}

std::size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::ranges::count_if(workers_, [](const Worker& worker) { return !worker.finished; }));
}

}  // namespace keln
