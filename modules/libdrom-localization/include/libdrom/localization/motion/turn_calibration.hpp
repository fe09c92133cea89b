#pragma once
// The odometry's turn error, learnt from the lidar. A wheel odometry turns a little more or less
// than the robot did (a wheel base a percent off) and drifts along straight lines (wheels of
// unequal size); between two revolutions the cloud follows that error and the next scan pulls
// the heading back. From one scan's estimate to the next the heading turned as the robot did, to
// within the estimate's error; against the odometry's raw turn and
// distance over the same interval that is one equation for the error (a share of every turn, a
// drift per metre). Least squares over the scans, the older ones slowly forgotten, give the
// error, which is then taken out of every later odometry step.
//
// Exactness: basic arithmetic only, in a fixed order.

#include "libdrom/foundation/pose.hpp"

namespace libdrom::localization {

class TurnCalibration {
 public:
  /// `forget` is the share of the past forgotten at each scan (0: off, the steps pass
  /// unchanged).
  explicit TurnCalibration(double forget = 0.0) : forget_(forget) {}

  bool enabled() const { return forget_ > 0.0; }
  /// `delta` (an odometry step of `distance` metres) with the learnt error taken out of its
  /// turn; unchanged while off.
  foundation::Pose correct(const foundation::Pose& delta, double distance);
  /// A scan moved the estimate's heading from `before` to `after`; a pull larger than a drift
  /// could explain (a re-draw, a first fix) teaches nothing. Starts the next interval.
  void learn(float before, float after);
  /// Forgets the interval (a collision: the headings no longer measure the turn).
  void restart() {
    raw_ = distance_ = 0.0;
    known_ = false;
  }

  /// The learnt error: the share of every turn the odometry adds, and its drift in rad/m.
  double turnScaleError() const { return scale_; }
  double curvature() const { return curvature_; }

  /// What the learner carries from scan to scan, as a filter saves and restores it.
  struct State {
    double scale = 0.0;
    double curvature = 0.0;
    double a = 0.0, b = 0.0, c = 0.0, u = 0.0, v = 0.0;
    double raw = 0.0;
    double distance = 0.0;
    double last = 0.0;
    bool known = false;
    bool operator==(const State&) const = default;
    /// Whether it acts as a new learner does: nothing learnt (every sum +0) and no interval
    /// started, so that the turn and distance gathered since are never read.
    bool fresh() const;
  };
  State state() const {
    return {scale_, curvature_, a_, b_, c_, u_, v_, raw_, distance_, last_, known_};
  }
  /// Throws std::invalid_argument, changing nothing, for a value that is not finite, a learnt
  /// error beyond what is corrected, or sums no least squares gives.
  void restore(const State& state);

 private:
  double forget_;
  double scale_ = 0.0;
  double curvature_ = 0.0;
  // The normal equations, turn and weighted distance: [a b; b c] and [u v].
  double a_ = 0.0, b_ = 0.0, c_ = 0.0, u_ = 0.0, v_ = 0.0;
  double raw_ = 0.0;       // the odometry's turn since the last scan, rad
  double distance_ = 0.0;  // m
  double last_ = 0.0;      // the estimate's heading after the last scan
  bool known_ = false;     // whether last_ starts the interval
};

}  // namespace libdrom::localization
