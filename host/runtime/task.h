#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "host/runtime/main_queue.h"

namespace keln::host {

template <class T = void>
class Task;

namespace detail {

template <class T>
struct TaskResult {
  std::optional<T> value;
  void return_value(T result) { value.emplace(std::move(result)); }
  T take() { return std::move(*value); }
};

template <>
struct TaskResult<void> {
  void return_void() {}
  void take() {}
};

template <class T>
struct TaskPromise : TaskResult<T> {
  std::coroutine_handle<> continuation;
  // Set by the first of "the task finished" and "its awaiter suspended"; the second one then
  // resumes the awaiter. A task that finishes without suspending so never nests a resume.
  bool handoff = false;

  Task<T> get_return_object() noexcept;
  std::suspend_always initial_suspend() noexcept { return {}; }
  auto final_suspend() noexcept {
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<TaskPromise> self) noexcept {
        auto& promise = self.promise();
        if (std::exchange(promise.handoff, true)) return promise.continuation;
        return std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    return Final{};
  }
  // The host's code does not throw; an exception escaping a task is a defect.
  void unhandled_exception() noexcept { std::terminate(); }
};

template <class T>
struct TaskAwaiter {
  std::coroutine_handle<TaskPromise<T>> task;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
    auto& promise = task.promise();
    promise.continuation = awaiting;
    task.resume();
    return !std::exchange(promise.handoff, true);
  }
  T await_resume() { return task.promise().take(); }
};

}  // namespace detail

// An operation that may give up the main thread while it waits. It starts when awaited (or
// spawned) and owns its frame: awaiting it runs it to its end and yields its value.
//
// Parameters of a coroutine live in its frame, references among them only as long as what they
// refer to: pass values (or pointers to objects that outlive the task). g++ 12 miscompiles a
// braced list inside an await expression: build such arguments in a statement of their own.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() {
    if (handle_) handle_.destroy();
  }

  detail::TaskAwaiter<T> operator co_await() && noexcept { return {handle_}; }

 private:
  friend promise_type;
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

template <class T>
Task<T> detail::TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise>::from_promise(*this));
}

namespace detail {

// The frame of a spawned task: started by a job on the queue, destroys itself at its end, and is
// known to the queue meanwhile.
struct SpawnedTask {
  struct promise_type {
    MainQueue* queue;

    template <class... Args>
    explicit promise_type(MainQueue& owner, Args&&...) : queue(&owner) {}
    ~promise_type() { queue->forgetTask(std::coroutine_handle<promise_type>::from_promise(*this)); }

    SpawnedTask get_return_object() noexcept { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

template <class T, class Done>
SpawnedTask runSpawned(MainQueue&, Task<T> task, Done done) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    done();
  } else {
    auto result = co_await std::move(task);
    done(std::move(result));
  }
}

}  // namespace detail

// Starts `task` as a new job on the main queue, without waiting for it; `done` receives its value
// on the main thread. If the queue goes first, the task ends where it waits and `done` is not
// called.
template <class T, class Done>
void spawn(MainQueue& queue, Task<T> task, Done done) {
  auto spawned = detail::runSpawned(queue, std::move(task), std::move(done));
  queue.adoptTask(spawned.handle);
  queue.post([handle = spawned.handle] { handle.resume(); });
}

inline void spawn(MainQueue& queue, Task<void> task) {
  spawn(queue, std::move(task), [] {});
}

}  // namespace keln::host
