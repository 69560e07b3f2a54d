/*
 * Checks that a thread gets its fixed stack size, that this stack suffices for the deepest value
 * the decoder takes, and that destruction requests a stop and joins.
 */
#include "core/base/thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/json/reader.h"

namespace keln {
namespace {

std::size_t currentStackSize() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

TEST(Thread, RunsOnAStackOfTheFixedSize) {
  std::size_t seen = 0;
  Thread([&] { seen = currentStackSize(); }).join();
  EXPECT_GE(seen, Thread::stackBytes);
}

// The deepest input the decoder takes, copied and dropped recursively, fits the stack.
TEST(Thread, TheDeepestDecodableValueFitsItsStack) {
  std::string text;
  // The objects plus the innermost array make exactly maxJsonDepth levels: a limit of 3 would give
  // {"a":{"a":[]}}.
  for (std::size_t i = 0; i + 1 < maxJsonDepth; ++i) text += R"({"a":)";
  text += "[]" + std::string(maxJsonDepth - 1, '}');
  std::atomic<bool> copied = false;
  Thread([&] {
    const auto value = decodeJson(text);
    ASSERT_TRUE(value);
    const auto copy = *value;
    copied = copy == *value;
  }).join();
  EXPECT_TRUE(copied);
}

TEST(Thread, DestroyingRequestsAStopAndJoins) {
  std::atomic<bool> stopped = false;
  {
    // The flag outlives the thread and is read after the scope, so it is sure to be set only if
    // the destructor both requested the stop and waited for the task.
    Thread thread([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped = true;
    });
  }
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace keln
