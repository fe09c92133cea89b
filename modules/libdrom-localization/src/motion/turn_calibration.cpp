// Built with -ffp-contract=off like the rest of the filter.

#include "libdrom/localization/motion/turn_calibration.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace libdrom::localization {
namespace {

// A pull beyond this is no drift of one interval but a re-draw, a collision or a first fix.
constexpr double kMaxPullRad = 0.03;
constexpr double kPi = 3.141592653589793;
// What the equations start from: an error of zero, worth this much turning (rad^2) and
// driving, so that a few scans cannot swing it.
constexpr double kPrior = 0.5;
// A decimetre driven weighs as a tenth of a radian turned: an interval's drive is a few
// centimetres, its turn a few tenths, and the drift is learnt from both.
constexpr double kDistanceWeight = 10.0;
// The errors a wheel odometry can have and still be worth correcting.
constexpr double kMaxScale = 0.1;
constexpr double kMaxCurvature = 0.1;

bool positiveZero(double x) {
  return std::bit_cast<std::uint64_t>(x) == 0;
}

}  // namespace

bool TurnCalibration::State::fresh() const {
  return !known && positiveZero(scale) && positiveZero(curvature) && positiveZero(a) &&
         positiveZero(b) && positiveZero(c) && positiveZero(u) && positiveZero(v);
}

void TurnCalibration::restore(const State& state) {
  const std::pair<const char*, double> values[] = {{"scale", state.scale},
                                                   {"curvature", state.curvature},
                                                   {"a", state.a},
                                                   {"b", state.b},
                                                   {"c", state.c},
                                                   {"u", state.u},
                                                   {"v", state.v},
                                                   {"raw", state.raw},
                                                   {"distance", state.distance},
                                                   {"last", state.last}};
  for (const auto& [name, value] : values) {
    if (!std::isfinite(value)) {
      throw std::invalid_argument(std::string("turn_calibration.") + name + ": not finite");
    }
  }
  if (!(std::abs(state.scale) <= kMaxScale) || !(std::abs(state.curvature) <= kMaxCurvature)) {
    throw std::invalid_argument("turn_calibration: a learnt error beyond what is corrected");
  }
  // Sums of squares, and a distance driven.
  if (state.a < 0.0 || state.c < 0.0 || state.distance < 0.0) {
    throw std::invalid_argument("turn_calibration: a sum of squares or a distance below zero");
  }
  scale_ = state.scale;
  curvature_ = state.curvature;
  a_ = state.a;
  b_ = state.b;
  c_ = state.c;
  u_ = state.u;
  v_ = state.v;
  raw_ = state.raw;
  distance_ = state.distance;
  last_ = state.last;
  known_ = state.known;
}

foundation::Pose TurnCalibration::correct(const foundation::Pose& delta, double distance) {
  if (!enabled()) return delta;
  const double turn = static_cast<double>(delta.heading);
  foundation::Pose out = delta;
  out.heading = static_cast<float>(turn - scale_ * turn - curvature_ * distance);
  raw_ += turn;
  distance_ += distance;
  return out;
}

void TurnCalibration::learn(float before, float after) {
  if (!enabled()) return;
  const double raw = raw_;
  const double d = kDistanceWeight * distance_;
  const bool known = known_;
  const double turned = std::remainder(static_cast<double>(after) - last_, 2.0 * kPi);
  const double pull =
      std::remainder(static_cast<double>(after) - static_cast<double>(before), 2.0 * kPi);
  restart();
  last_ = static_cast<double>(after);
  if (!(std::abs(pull) <= kMaxPullRad)) return;
  known_ = true;
  if (!known) return;
  // What the robot turned less what the odometry said: -(scale * raw + curvature * distance).
  const double excess = turned - raw;
  const double keep = 1.0 - forget_;
  a_ = keep * a_ + raw * raw;
  b_ = keep * b_ + raw * d;
  c_ = keep * c_ + d * d;
  u_ = keep * u_ - raw * excess;
  v_ = keep * v_ - d * excess;
  const double a = a_ + kPrior;
  const double c = c_ + kPrior;
  const double det = a * c - b_ * b_;
  scale_ = std::clamp((c * u_ - b_ * v_) / det, -kMaxScale, kMaxScale);
  curvature_ =
      std::clamp(kDistanceWeight * ((a * v_ - b_ * u_) / det), -kMaxCurvature, kMaxCurvature);
}

}  // namespace libdrom::localization
