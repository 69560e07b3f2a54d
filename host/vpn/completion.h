#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "host/runtime/waiter.h"

namespace keln::host {

// Lets exactly one of several racing events end a wait: the extension's reply (on any thread)
// and the main queue's timer. Whichever calls resume() first hands the waiter its bytes; every
// later call finds it gone and does nothing.
class Completion {
 public:
  using Reply = std::optional<std::string>;

  explicit Completion(Waiter<Reply> waiter) : continuation_(std::move(waiter)) {}

  void resume(Reply reply);

 private:
  std::mutex lock_;
  std::optional<Waiter<Reply>> continuation_;
};

}  // namespace keln::host
