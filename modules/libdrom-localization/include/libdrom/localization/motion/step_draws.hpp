#pragma once
// The Gaussian draws of one motion step, shared by the motion models: three generators (x, y
// and heading, or along, across and turn) draw polar pairs in turn and every other particle
// takes their spares, so a whole step's pairs can be drawn up front in that order.

#include <cstddef>
#include <vector>

#include "libdrom/localization/random.hpp"

namespace libdrom::localization {

/// The smallest deviation a step draws with.
inline constexpr double kMinStepSigma = 1e-6;

/// How much wider than its options a motion step draws its noise: the factor on the
/// deviations along and across the travel (x and y, in the table-frame model) and the one on
/// the turn's. Every widening (a fit gone bad, the wheels slipping, a gyro disagreeing with
/// them, or a gyro that knows the turn better) multiplies its own factors in; exactly 1 leaves
/// the step's bits as the options give them.
struct StepNoiseScale {
  double travel = 1.0;  ///< along and across (x and y in the table-frame model)
  double turn = 1.0;
  /// rad: above 0, the turn's deviation in place of the one the model's options give (a
  /// gyro's own, for a step whose heading it gave), before the turn factor; 0: the model's.
  double turn_sigma = 0.0;

  bool neutral() const { return travel == 1.0 && turn == 1.0 && turn_sigma == 0.0; }
  /// The factors multiply; a deviation given in place of the model's is kept (the later one
  /// wins, as only a step's own evidence gives one).
  StepNoiseScale& operator*=(const StepNoiseScale& other) {
    travel *= other.travel;
    turn *= other.turn;
    if (other.turn_sigma > 0.0) turn_sigma = other.turn_sigma;
    return *this;
  }
};

/// Rounds a step's double arithmetic to the particles' single precision.
inline float toFloat(double value) {
  return static_cast<float>(value);
}

/// One step's standard normal draws for a cloud, in a buffer that only grows.
class StepDraws {
 public:
  /// Draws the pairs for `n` particles from `rng`.
  void draw(Mt19937& rng, std::size_t n) {
    const std::size_t pairCount = 3 * ((n + 1) / 2);
    if (buffer_.size() < 4 * pairCount) buffer_.resize(4 * pairCount);
    drawPolarPairs(rng, buffer_.data(), buffer_.data() + 2 * pairCount, pairCount);
  }
  /// Particle i's three draws are at [0], [2] and [4] (the y*m of a pair for even i, its x*m
  /// for odd i).
  const double* of(std::size_t i) const { return buffer_.data() + 6 * (i / 2) + (i % 2); }

 private:
  std::vector<double> buffer_;
};

}  // namespace libdrom::localization
