// How each odometry reading is classified relative to the stored anchor.

#include "libdrom/localization/tick_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "test_support.hpp"

namespace libdrom::localization {
namespace {

using testing_support::makePose;
using testing_support::samePose;
using Kind = OdometryStepKind;

// The float nearest pi lies just above pi.
constexpr float kPiF = std::numbers::pi_v<float>;

struct Case {
  const char* name;
  Pose anchor;
  Pose reading;
  Kind kind;
  Pose delta;  // checked bit for bit for Motion, with a tolerance on the heading below
  // Zero is also a switch: it asks for the whole delta to match through samePose, while any other
  // value loosens the heading alone.
  double headingTolerance = 0.0;
};

TEST(TickRules, ClassifiesReadingsAgainstTheAnchor) {
  // Several rows pin down a limit or an order of checks. Zero after an anchor at 0.2 m is near
  // enough for motion, so the reset rule has to win. Going from 3.1 to -3.1 is -6.2 + 2π, about
  // 0.083, and a change of +4 becomes 4 - 2π, about -2.283. The float nearest pi exceeds pi, so it
  // wraps to the negative side.
  const Case cases[] = {
      {"same pose away from zero", makePose(1, 2, 0.5f, 0.1f), makePose(1, 2, 0.5f, 0.1f),
       Kind::Motion, makePose(0, 0, 0)},
      {"same pose at the origin is no reset", makePose(0, 0, 0), makePose(0, 0, 0), Kind::Motion,
       makePose(0, 0, 0)},
      {"exactly 0.5 m is still motion", makePose(0, 0, 0), makePose(0.5f, 0, 0), Kind::Motion,
       makePose(0.5f, 0, 0)},
      {"0.5001 m is a jump", makePose(0, 0, 0), makePose(0.5001f, 0, 0), Kind::Jump, {}},
      {"zero after a real anchor is a reset",
       makePose(0.2f, 0, 0.3f),
       makePose(0, 0, 0),
       Kind::Reset,
       {}},
      {"zero after a tiny anchor is motion", makePose(0.0005f, 0, 0.0005f), makePose(0, 0, 0),
       Kind::Motion, makePose(-0.0005f, 0, -0.0005f), 1e-9},
      {"z counts in the jump norm", makePose(0, 0, 0), makePose(0, 0, 0, 0.6f), Kind::Jump, {}},
      {"z never enters the delta", makePose(0.1f, 0, 0, 0.1f), makePose(0.2f, 0, 0, 0.4f),
       Kind::Motion, makePose(0.1f, 0, 0), 0.0},
      {"z keeps the anchor away from zero",
       makePose(0, 0, 0, 0.01f),
       makePose(0, 0, 0),
       Kind::Reset,
       {}},
      {"heading 3.1 to -3.1 wraps forward", makePose(0, 0, 3.1f), makePose(0, 0, -3.1f),
       Kind::Motion, makePose(0, 0, 0.0831855f), 1e-6},
      {"heading -3.1 to 3.1 wraps backward", makePose(0, 0, -3.1f), makePose(0, 0, 3.1f),
       Kind::Motion, makePose(0, 0, -0.0831855f), 1e-6},
      {"heading +4", makePose(0, 0, -2), makePose(0, 0, 2), Kind::Motion,
       makePose(0, 0, -2.2831852f), 1e-6},
      {"heading -4", makePose(0, 0, 2), makePose(0, 0, -2), Kind::Motion,
       makePose(0, 0, 2.2831852f), 1e-6},
      {"heading change of the float nearest pi", makePose(0, 0, 0), makePose(0, 0, kPiF),
       Kind::Motion, makePose(0, 0, -3.1415925f), 1e-6},
      {"heading change of minus that float", makePose(0, 0, 0), makePose(0, 0, -kPiF), Kind::Motion,
       makePose(0, 0, 3.1415925f), 1e-6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag says that an anchor exists, so no row here can come out as Seed.
    const OdometryStep step = classifyOdometryReading(true, c.anchor, c.reading);
    EXPECT_EQ(step.kind, c.kind);
    // Only motion carries a delta worth checking; the other rows leave theirs empty.
    if (c.kind != Kind::Motion) continue;
    // Holds even for the row whose z rises from 0.1 to 0.4. That change counts towards the
    // distance, about 0.32 m, but must not reach the filter.
    EXPECT_EQ(step.delta.position.z, 0.0f);
    if (c.headingTolerance == 0.0) {
      EXPECT_TRUE(samePose(step.delta, c.delta));
    } else {
      // Position involves no wrapping, so x and y must match exactly even in rows that allow the
      // heading a small rounding error.
      EXPECT_EQ(step.delta.position.x, c.delta.position.x);
      EXPECT_EQ(step.delta.position.y, c.delta.position.y);
      EXPECT_NEAR(step.delta.heading, c.delta.heading, c.headingTolerance);
    }
  }
}

TEST(TickRules, FirstReadingSeeds) {
  // The anchor is chosen to mislead: had it been valid, a zero reading some 7 m away would be a
  // reset or a jump. Without a seed its value must be ignored.
  EXPECT_EQ(classifyOdometryReading(false, makePose(5, 5, 1), makePose(0, 0, 0)).kind, Kind::Seed);
}

TEST(TickRules, NonFiniteReadingsAreRecognised) {
  const float nan = std::nanf("");
  const float inf = INFINITY;
  EXPECT_TRUE(isFinitePose(makePose(1, 2, 3, 4)));
  // One component at a time is NaN or infinite, with both signs of infinity covered, so leaving
  // any field out of the check fails a case. The third pose sets z, the last argument of makePose.
  for (const Pose& p :
       {makePose(nan, 0, 0), makePose(0, inf, 0), makePose(0, 0, 0, -inf), makePose(0, 0, nan)}) {
    EXPECT_FALSE(isFinitePose(p));
  }
}

}  // namespace
}  // namespace libdrom::localization
