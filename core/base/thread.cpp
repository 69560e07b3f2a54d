/*
 * Runs a callable on a pthread whose stack size is fixed. Both constructors lead to start, which
 * hands the callable over on the heap to runBody, and from then on running_ tells whether handle_
 * names a thread that still has to be joined. A move passes that duty on, and join ends it. The
 * destructor and move assignment go through release, which requests a stop before joining, so a
 * body that watches its token can end.
 */
#include "core/base/thread.h"

#include <memory>
#include <system_error>
#include <utility>

namespace keln {
namespace {

void* runBody(void* argument) {
  const std::unique_ptr<std::move_only_function<void()>> body(static_cast<std::move_only_function<void()>*>(argument));
  (*body)();
  return nullptr;
}

}  // namespace

Thread::Thread(std::move_only_function<void()> body) { start(std::move(body)); }

// stop_() gives this thread a real stop state in place of the member's nostopstate default;
// without it the token could never report a stop.
Thread::Thread(std::move_only_function<void(std::stop_token)> body) : stop_() {
  start([body = std::move(body), token = stop_.get_token()]() mutable { body(token); });
}

void Thread::start(std::move_only_function<void()> body) {
  pthread_attr_t attributes;
  if (const int failed = pthread_attr_init(&attributes)) throw std::system_error(failed, std::generic_category());
  pthread_attr_setstacksize(&attributes, stackBytes);
  auto owned = std::make_unique<std::move_only_function<void()>>(std::move(body));
  const int failed = pthread_create(&handle_, &attributes, runBody, owned.get());
  pthread_attr_destroy(&attributes);
  // If no thread started, owned still holds the body and frees it as the exception leaves.
  if (failed) throw std::system_error(failed, std::generic_category(), "pthread_create");
  owned.release();  // the thread owns it now
  running_ = true;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), running_(std::exchange(other.running_, false)), stop_(std::move(other.stop_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    running_ = std::exchange(other.running_, false);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

Thread::~Thread() { release(); }

void Thread::release() {
  if (!running_) return;
  stop_.request_stop();
  join();
}

void Thread::join() {
  if (!running_) return;
  pthread_join(handle_, nullptr);
  running_ = false;
}

}  // namespace keln
