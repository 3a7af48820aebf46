#include "engine/internal/clock/clock.h"

#include <gtest/gtest.h>

namespace vrx::clock {
namespace {

TEST(Clock, AwakeIsMonotonicAndBootIsNotBehind) {
  auto a = Awake();
  auto b = Awake();
  EXPECT_LE(a, b);
  // Boot time counts suspend too, so it can only be ahead of awake time.
  EXPECT_GE(Boot() + std::chrono::milliseconds(1), Awake());
}

}  // namespace
}  // namespace vrx::clock
