// Skips, for tests/ctest_check.sh to see that a skip's reason is kept.
#include <gtest/gtest.h>

TEST(Probe, Skips) {
  GTEST_SKIP() << "the probe always skips";
}
