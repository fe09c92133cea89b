/*
 * Checks the zero defaults and that Pose equality reaches the nested z: 1 makes two poses differ,
 * and 0 makes them equal again.
 */
#include "libdrom/foundation/pose.hpp"

#include <gtest/gtest.h>

namespace {

using libdrom::foundation::Pose;

TEST(Pose, DefaultIsAllZerosAndComparesByValue) {
  const Pose zero;
  EXPECT_EQ(zero.position.x, 0.0f);
  EXPECT_EQ(zero.position.y, 0.0f);
  EXPECT_EQ(zero.position.z, 0.0f);
  EXPECT_EQ(zero.heading, 0.0f);

  Pose moved = zero;
  moved.position.z = 1.0f;
  EXPECT_NE(moved, zero);
  moved.position.z = 0.0f;
  EXPECT_EQ(moved, zero);
}

}  // namespace
