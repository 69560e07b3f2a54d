#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>

#include <pthread.h>

namespace keln {

// A joinable thread, as std::jthread, whose stack has one fixed size on every platform: the
// default for secondary threads ranges from 512 KiB to 8 MiB, and deep work must behave the same
// everywhere. Only touched pages of the stack take memory.
class Thread {
 public:
  static constexpr std::size_t stackBytes = std::size_t{8} << 20;

  Thread() = default;
  // Starts `body`; throws std::system_error when the system refuses a thread, as std::thread does.
  explicit Thread(std::move_only_function<void()> body);
  explicit Thread(std::move_only_function<void(std::stop_token)> body);
  Thread(Thread&& other) noexcept;
  // Stops and joins the thread it held first.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Requests a stop and joins.
  ~Thread();

  bool joinable() const { return running_; }
  bool isCurrent() const { return running_ && pthread_equal(handle_, pthread_self()); }
  void join();
  void requestStop() { stop_.request_stop(); }

 private:
  void start(std::move_only_function<void()> body);
  void release();

  pthread_t handle_{};
  bool running_ = false;
  std::stop_source stop_{std::nostopstate};
};

}  // namespace keln
