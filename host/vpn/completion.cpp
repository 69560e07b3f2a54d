#include "host/vpn/completion.h"

namespace keln::host {

void Completion::resume(Reply reply) {
  std::optional<Waiter<Reply>> waiter;
  {
    std::lock_guard guard(lock_);
    waiter.swap(continuation_);
  }
  // Outside the lock: resuming posts to the main queue.
  if (waiter) waiter->resume(std::move(reply));
}

}  // namespace keln::host
