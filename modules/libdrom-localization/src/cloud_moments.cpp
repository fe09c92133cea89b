// Sums in a fixed order, in plain scalar code: vectorised matrix code could fuse multiply-adds
// on some machines (built with -ffp-contract=off).

#include "cloud_moments.hpp"

#include <cmath>
#include <vector>

#include "exact_sincos.hpp"

namespace libdrom::localization::detail {

// Two passes: the first sums weighted positions and heading vectors for the means, the second sums
// products of deviations from those means, so it cannot start before they are known. An empty
// cloud returns early with the zero defaults, before anything is divided by total.
CloudMoments cloudMoments(std::span<const Particle> cloud, const double* sines,
                          const double* cosines) {
  CloudMoments m;
  const std::size_t n = cloud.size();
  m.count = n;
  if (n == 0) return m;

  double total = 0.0;
  for (const Particle& particle : cloud) total += particle.weight;
  // The negated comparison also catches a NaN total. Each weight then counts as 1 and total
  // becomes n.
  const bool uniform = !(total > 0.0) || !std::isfinite(total);
  auto weight = [&](std::size_t i) { return uniform ? 1.0 : cloud[i].weight; };
  if (uniform) total = static_cast<double>(n);

  std::vector<double> local;
  // If either array is missing, both are recomputed: local holds n sines, then n cosines.
  if (sines == nullptr || cosines == nullptr) {
    local.resize(2 * n);
    std::vector<float> headings(n);
    for (std::size_t i = 0; i < n; ++i) headings[i] = cloud[i].pose.heading;
    sinCosExact(headings.data(), n, local.data(), local.data() + n);
    sines = local.data();
    cosines = sines + n;
  }
  double sumX = 0.0, sumY = 0.0, sumSin = 0.0, sumCos = 0.0, sumSquares = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = weight(i);
    sumX += w * static_cast<double>(cloud[i].pose.position.x);
    sumY += w * static_cast<double>(cloud[i].pose.position.y);
    sumSin += w * sines[i];
    sumCos += w * cosines[i];
    sumSquares += w * w;
  }
  const double meanX = sumX / total;
  const double meanY = sumY / total;
  // Equal weights at 3.1 and -3.1 rad average to about pi, not 0. The sums need no division by
  // total, since a common positive factor leaves the angle unchanged.
  const double meanHeading = std::atan2(sumSin, sumCos);
  double xx = 0.0, xy = 0.0, xh = 0.0, yy = 0.0, yh = 0.0, hh = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Pose& p = cloud[i].pose;
    const double w = weight(i);
    const double dx = static_cast<double>(p.position.x) - meanX;
    const double dy = static_cast<double>(p.position.y) - meanY;
    // Unwrapped, a heading of -3.1 against a mean of 3.1 would deviate by -6.2 rad instead of
    // about 0.083.
    const double dh = wrapAngle(static_cast<double>(p.heading) - meanHeading);
    xx += w * (dx * dx);
    xy += w * (dx * dy);
    xh += w * (dx * dh);
    yy += w * (dy * dy);
    yh += w * (dy * dh);
    hh += w * (dh * dh);
  }
  m.mean = Eigen::Vector3d(meanX, meanY, meanHeading);
  m.covariance << xx / total, xy / total, xh / total,  //
      xy / total, yy / total, yh / total,              //
      xh / total, yh / total, hh / total;
  // Four equal weights give 4; weights 1, 0, 0, 0 give 1.
  m.effective_sample_size = sumSquares > 0.0 ? (total * total) / sumSquares : 0.0;
  return m;
}

}  // namespace libdrom::localization::detail
