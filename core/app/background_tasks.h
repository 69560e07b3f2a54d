#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "core/base/thread.h"

namespace keln {

// Threads the application starts and must not outlive it: finished ones are joined as new
// ones start, and the rest when this is destroyed. Whoever owns it ends their work first.
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks() { joinAll(); }

  void start(std::function<void()> work);
  // Waits for every task, those started meanwhile included.
  void joinAll();

 private:
  struct Task {
    Thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reapFinishedLocked();

  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace keln
