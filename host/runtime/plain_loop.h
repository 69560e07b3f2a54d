#pragma once

#include <condition_variable>
#include <mutex>

#include "host/runtime/main_queue.h"

namespace keln::host {

// Drives a main queue on the calling thread with the real clock, for a run without a GUI
// toolkit: sleeps until a job is posted or the next timer is due.
class PlainLoop {
 public:
  // Installs the queue's wake-up hook; the queue must run on the real clock and outlive the loop.
  explicit PlainLoop(MainQueue& queue);
  ~PlainLoop();
  PlainLoop(const PlainLoop&) = delete;
  PlainLoop& operator=(const PlainLoop&) = delete;

  // Runs jobs until quit(); on the main thread.
  void run();
  // Any thread; run() returns after the job in progress.
  void quit();

 private:
  void wake();

  MainQueue& queue_;
  std::mutex mu_;
  std::condition_variable woken_;
  bool pending_ = false;  // something was posted since the loop last looked
  bool quitting_ = false;
};

}  // namespace keln::host
