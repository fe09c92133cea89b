// The low lidar's wall likelihood. Per particle the cost is one rotation, one bilinear lookup
// and one table interpolation per scored return, so the mixture's exp and log are taken once
// per scan, on the table's entries, and never per return.

#include "libdrom/localization/sensors/lidar_walls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "../exact_sincos.hpp"
#include "deskew.hpp"

namespace libdrom::localization {
namespace {

constexpr double kSqrtTwoPi = 2.5066282746310002;
// Table entries per sigma: the log's linear interpolation then errs by at most
// (1 / 16)^2 / 8 on the Gaussian's exponent, far below the returns' own noise.
constexpr double kEntriesPerSigma = 16.0;
constexpr std::size_t kMaxTableEntries = 1 << 16;
// Returns are placed and looked up this many at a time, in buffers on the stack.
constexpr std::size_t kChunk = 64;

}  // namespace

void validateLidarWallOptions(const LidarWallOptions& options) {
  LidarWallOptions::forEachField(options, [](const ConfigFieldInfo& info, const auto& field) {
    const double value = static_cast<double>(field);
    if (!(value >= info.low && value <= info.high)) {
      throw std::invalid_argument(fmt::format("LidarWallOptions {} must be within [{}, {}], not {}",
                                              info.name, info.low, info.high, value));
    }
  });
}

LidarWallLikelihood::LidarWallLikelihood(const LidarScan& scan, const RevolutionMotion& motion,
                                         const map::DistanceField* field,
                                         const LidarWallOptions& options)
    : field_(field) {
  validateLidarScan(scan);
  detail::validateRevolutionMotion(motion);
  validateLidarWallOptions(options);
  if (field == nullptr || options.lidar_wall_stride == 0) return;

  // Every stride-th return, with the angles whose sines the de-skew needs, in one batch.
  const detail::Deskewer deskew(scan, motion);
  std::vector<std::size_t> chosen;
  std::size_t returns = 0;
  for (std::size_t k = 0; k < scan.size(); ++k) {
    if (!scan.hasReturn(k)) continue;
    if (returns++ % options.lidar_wall_stride == 0) chosen.push_back(k);
  }
  const std::size_t n = chosen.size();
  std::vector<float> angles(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    angles[2 * i] = static_cast<float>(wrapAngle(scan.angle(chosen[i])));
    angles[2 * i + 1] = static_cast<float>(scan.sweepFraction(chosen[i]) * deskew.turn());
  }
  std::vector<double> sines(2 * n);
  std::vector<double> cosines(2 * n);
  detail::sinCosExact(angles.data(), angles.size(), sines.data(), cosines.data());
  x_.resize(n);
  y_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = chosen[i];
    const detail::ScanPoint p =
        deskew.toRobot(deskew.place(scan.ranges_cm[k], scan.sweepFraction(k), sines[2 * i],
                                    cosines[2 * i], sines[2 * i + 1], cosines[2 * i + 1]));
    x_[i] = p.x;
    y_[i] = p.y;
  }

  const double sigma = options.lidar_wall_sigma_cm;
  const double reach = options.lidar_wall_max_distance_cm;
  const double clutter = options.lidar_wall_clutter_share;
  const double hit = (1.0 - clutter) / (sigma * kSqrtTwoPi);
  const double floor = clutter / reach;
  const auto entries = std::min<std::size_t>(
      kMaxTableEntries, static_cast<std::size_t>(std::ceil(reach / sigma * kEntriesPerSigma)));
  const double step = reach / static_cast<double>(entries);
  inv_step_ = 1.0 / step;
  const double logHit = std::log(hit);
  log_table_.resize(entries + 1);
  for (std::size_t k = 0; k <= entries; ++k) {
    const double e = static_cast<double>(k) * step / sigma;
    const double exponent = -0.5 * (e * e);
    // Without clutter the log is the Gaussian's own, where exp would underflow to log(0).
    log_table_[k] = floor > 0.0 ? std::log(hit * std::exp(exponent) + floor) : logHit + exponent;
  }
}

double LidarWallLikelihood::logLikelihoodAt(double distance_cm) const {
  const double t = distance_cm * inv_step_;
  const std::size_t last = log_table_.size() - 1;
  // Past the table, beyond the grid (+inf) and NaN all count as the largest distance.
  if (!(t < static_cast<double>(last))) return log_table_[last];
  const auto k = static_cast<std::size_t>(t);
  const double share = t - static_cast<double>(k);
  return log_table_[k] + share * (log_table_[k + 1] - log_table_[k]);
}

double LidarWallLikelihood::logLikelihood(double x_cm, double y_cm, double sine,
                                          double cosine) const {
  if (!active()) return 0.0;
  // Four running sums, return i into sum i % 4, joined in one order: the same bits every time,
  // without one long chain of dependent additions.
  double sums[4] = {0.0, 0.0, 0.0, 0.0};
  double tx[kChunk];
  double ty[kChunk];
  double d[kChunk];
  const std::size_t n = x_.size();
  for (std::size_t start = 0; start < n; start += kChunk) {
    const std::size_t count = std::min(kChunk, n - start);
    const double* px = x_.data() + start;
    const double* py = y_.data() + start;
    for (std::size_t i = 0; i < count; ++i) {
      tx[i] = x_cm + (cosine * px[i] - sine * py[i]);
      ty[i] = y_cm + (sine * px[i] + cosine * py[i]);
    }
    field_->distances(tx, ty, count, d);
    for (std::size_t i = 0; i < count; ++i) sums[i % 4] += logLikelihoodAt(d[i]);
  }
  return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

void scoreLidarWalls(const LidarScan& scan, const RevolutionMotion& motion,
                     const map::DistanceField& field, std::span<const Particle> particles,
                     std::span<double> logWeightsOut, const LidarWallOptions& options) {
  if (particles.size() != logWeightsOut.size()) {
    throw std::invalid_argument(fmt::format("scoreLidarWalls: {} particles but {} log weights",
                                            particles.size(), logWeightsOut.size()));
  }
  const LidarWallLikelihood model(scan, motion, &field, options);
  if (!model.active()) return;
  const std::size_t n = particles.size();
  std::vector<float> headings(n);
  for (std::size_t i = 0; i < n; ++i) headings[i] = particles[i].pose.heading;
  std::vector<double> sines(n);
  std::vector<double> cosines(n);
  detail::sinCosExact(headings.data(), n, sines.data(), cosines.data());
  for (std::size_t i = 0; i < n; ++i) {
    logWeightsOut[i] = model.addTo(logWeightsOut[i], {particles[i].pose, sines[i], cosines[i]});
  }
}

}  // namespace libdrom::localization
