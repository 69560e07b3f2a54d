#include "core/crypto/random.h"

#include <gtest/gtest.h>

namespace keln {
namespace {

TEST(Random, DrawsDistinctBytesOfTheAskedLength) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace keln
