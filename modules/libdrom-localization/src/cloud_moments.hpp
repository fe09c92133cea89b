#pragma once
// The cloud's weighted moments, for the uncertainty report and the injection gate. Private to
// the filter library.

#include <Eigen/Core>
#include <cstddef>
#include <span>

#include "libdrom/localization/records.hpp"

namespace libdrom::localization::detail {

// The cloud's weighted mean (heading: circular), covariance and effective sample size.
struct CloudMoments {
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  double effective_sample_size = 0.0;
  std::size_t count = 0;
};

// `sines` and `cosines` hold the headings' when the caller has them current, else null.
// Weights that do not sum to a positive number count equally.
CloudMoments cloudMoments(std::span<const Particle> cloud, const double* sines,
                          const double* cosines);

}  // namespace libdrom::localization::detail
