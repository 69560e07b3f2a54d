/*
 * Runs each piece of work on its own thread and keeps the handle until it is joined. A shared
 * flag, set as the thread's last step, tells `start` which threads it can join almost without
 * waiting.
 */
#include "core/app/background_tasks.h"

namespace keln {

void BackgroundTasks::start(std::function<void()> work) {
  std::lock_guard lock(mu_);
  reapFinishedLocked();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Thread thread([finished, work = std::move(work)] {
    work();
    finished->store(true);
  });
  tasks_.push_back({std::move(thread), std::move(finished)});
}

void BackgroundTasks::reapFinishedLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->finished->load()) {
      ++it;
      continue;
    }
    it->thread.join();  // it only has to return
    it = tasks_.erase(it);
  }
}

void BackgroundTasks::joinAll() {
  for (;;) {
    Thread next;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      next = std::move(tasks_.front().thread);
      tasks_.pop_front();
    }
    // Joined with the mutex free, so a running task can still call `start`; the loop then picks up
    // the new entry.
    next.join();
  }
}

}  // namespace keln
