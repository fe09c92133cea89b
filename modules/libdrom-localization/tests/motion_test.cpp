// The motion parts on their own: the odometry history's window and captures, the noise each
// model adds over a stretch, and the late-observation widening asking the chosen model for it.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "libdrom/localization/motion/odometry_history.hpp"
#include "libdrom/localization/motion/particle_frame.hpp"
#include "libdrom/localization/motion/table_frame.hpp"
#include "libdrom/localization/particle_filter.hpp"
#include "test_support.hpp"

namespace libdrom::localization {
namespace {

using testing_support::cloudOf;
using testing_support::makePose;
using testing_support::sameCloud;

constexpr std::int64_t kMs = 1'000'000;

std::string refusal(const OdometryHistory& history, std::int64_t capture) {
  try {
    history.checkCapture(capture);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "accepted";
}

TEST(OdometryHistory, KeepsItsWindowAndRefusesCapturesItCannotPlace) {
  OdometryHistory history(100);
  EXPECT_NE(refusal(history, 0).find("no timed odometry step"), std::string::npos);
  for (int k = 0; k <= 30; ++k) history.push({k * 10 * kMs, 0.01, 0.0, 0.0, 0.01});
  EXPECT_EQ(history.clock(), 300 * kMs);
  // The entry where the window begins stays, so a capture 100 ms back is still placed.
  EXPECT_EQ(history.steps().front().time_ns, 200 * kMs);
  EXPECT_EQ(refusal(history, 200 * kMs), "accepted");
  EXPECT_NE(refusal(history, 199 * kMs).find("older than the odometry history"), std::string::npos);
  EXPECT_NE(refusal(history, 301 * kMs).find("in the future"), std::string::npos);
  EXPECT_THROW(history.requireAtMost(299 * kMs), std::invalid_argument);
  EXPECT_NO_THROW(history.requireAtMost(300 * kMs));
}

TEST(OdometryHistory, AStretchTakesTheShareOfItsFirstStepAfterTheCapture) {
  OdometryHistory history(1000);
  history.push({0, 0.0, 0.0, 0.0, 0.0});
  history.push({10 * kMs, 0.02, 0.0, 0.0, 0.02});
  history.push({20 * kMs, 0.04, 0.0, 0.0, 0.04});
  const Stretch stretch = history.since(5 * kMs);
  ASSERT_EQ(stretch.steps.size(), 2u);
  EXPECT_DOUBLE_EQ(stretch.first_share, 0.5);
  EXPECT_DOUBLE_EQ(stretch.steps[0].forward, 0.01);
  EXPECT_DOUBLE_EQ(stretch.forward, 0.05);
  EXPECT_TRUE(history.since(20 * kMs).none());

  // Times that decrease are refused and the history stays as it was.
  EXPECT_THROW(history.restore({{20, 0, 0, 0, 0}, {10, 0, 0, 0, 0}}), std::invalid_argument);
  EXPECT_EQ(history.steps().size(), 3u);
}

TEST(MotionModels, EachAddsItsOwnNoiseOverAStretch) {
  const std::vector<HistoryStep> steps{{0, 0.1, 0.0, 0.2, 0.1}, {0, 0.3, 0.0, -0.1, 0.3}};
  const Stretch stretch{0.4, 0.0, 0.1, steps, 0.5};

  LocalizationConfig config;
  config.process_translation_noise_m = 0.002;
  config.process_translation_noise_per_m = 0.02;
  config.process_heading_noise_rad = 0.01;
  config.process_heading_noise_per_rad = 0.05;
  const StretchNoise table = TableFrameMotion(config).noiseOver(stretch);
  // The first step's floor counts in its share after the capture.
  const double t0 = 0.1 * 0.02 + 0.5 * 0.002, t1 = 0.3 * 0.02 + 0.002;
  const double h0 = 0.2 * 0.05 + 0.5 * 0.01, h1 = 0.1 * 0.05 + 0.01;
  EXPECT_DOUBLE_EQ(table.along_variance, t0 * t0 + t1 * t1);
  EXPECT_DOUBLE_EQ(table.across_variance, t0 * t0 + t1 * t1);
  EXPECT_DOUBLE_EQ(table.turn_variance, h0 * h0 + h1 * h1);

  MotionOptions options;
  const StretchNoise particle = ParticleFrameMotion(options).noiseOver(stretch);
  const double a0 = 0.1 * options.along_noise_per_m + 0.5 * options.step_translation_noise_m;
  const double a1 = 0.3 * options.along_noise_per_m + options.step_translation_noise_m;
  const double c0 = 0.1 * options.across_noise_per_m + 0.5 * options.step_translation_noise_m;
  const double c1 = 0.3 * options.across_noise_per_m + options.step_translation_noise_m;
  EXPECT_DOUBLE_EQ(particle.along_variance, a0 * a0 + a1 * a1);
  EXPECT_DOUBLE_EQ(particle.across_variance, c0 * c0 + c1 * c1);

  // A negative total noise acts as none in the table frame, as it does in its step.
  config.process_translation_noise_m = -1.0;
  EXPECT_EQ(TableFrameMotion(config).noiseOver(stretch).along_variance, 0.0);
}

// A late fix's widening follows the model that moved the cloud: a table-frame filter does not
// read the particle-frame noise, and a particle-frame one does.
TEST(MotionModels, ALateFixIsWidenedByTheChosenModel) {
  auto run = [](MotionModel model, double alongNoise) {
    EstimatorOptions options = EstimatorOptions::specified();
    options.motion.motion_model = model;
    options.motion.along_noise_per_m = alongNoise;
    ParticleFilter filter(LocalizationConfig{}, std::nullopt, options);
    filter.seed(makePose(1.0f, 1.0f, 0.0f));
    filter.advanceClock(0);
    for (int k = 1; k <= 20; ++k) filter.move(makePose(0.01f, 0.0f, 0.0f), 0.0f, k * 10 * kMs);
    Observation fix;
    fix.pose = makePose(1.0f, 1.0f, 0.0f);
    fix.sigma = {0.01, 0.01, 0.01};
    filter.observe({fix, {}, 0});
    return cloudOf(filter);
  };
  EXPECT_TRUE(sameCloud(run(MotionModel::TableFrame, 0.03), run(MotionModel::TableFrame, 3.0)));
  EXPECT_FALSE(
      sameCloud(run(MotionModel::ParticleFrame, 0.03), run(MotionModel::ParticleFrame, 3.0)));
}

}  // namespace
}  // namespace libdrom::localization
