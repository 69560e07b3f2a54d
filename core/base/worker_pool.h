#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>

#include "core/base/thread.h"

namespace keln {

// Runs tasks on threads it owns and joins. A task goes to an idle thread; when none is idle a new
// one starts, so a task that waits minutes never holds up the next. Past `maxThreads` tasks
// wait their turn in order. Threads idle for `idleTimeout` end, down to `keptIdle`.
class WorkerPool {
 public:
  struct Options {
    std::size_t maxThreads = 256;
    std::size_t keptIdle = 2;
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  };

  explicit WorkerPool(Options options);
  WorkerPool() : WorkerPool(Options{}) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Drains without a time limit. Never from one of the pool's own tasks.
  ~WorkerPool();

  // False once draining has begun (the task is dropped), or when no thread could be started for it.
  bool submit(std::function<void()> task);

  // Takes no more tasks and waits up to `timeout` for the queued and running ones. True when all
  // finished and every thread is joined; false leaves the stragglers running. Called from one of
  // the pool's own tasks, it waits for the others and leaves that thread for the destructor.
  bool drain(std::chrono::milliseconds timeout);

  // Threads that have not ended.
  std::size_t threadCount() const;

 private:
  struct Worker {
    Thread thread;
    bool finished = false;
  };

  void work(std::list<Worker>::iterator self);
  void reapFinishedLocked();
  bool settled(std::size_t ownTasks) const { return queue_.empty() && busy_ == ownTasks; }

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;     // tasks queued, or draining
  std::condition_variable settled_;  // a task ended
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;
  bool draining_ = false;
};

}  // namespace keln
