#pragma once
// Registration of the lidar records and their arithmetic (sensors/lidar_scan.hpp,
// beacon_detections.hpp, beacon_fix.hpp, beacon_likelihood.hpp) in velmor.filter; velmor.estimator
// re-exports them (kLidarNames).

#include <pybind11/pybind11.h>

namespace libdrom::localization::python {

void bindLidar(pybind11::module_& m);

// The names bindLidar registers.
inline constexpr const char* kLidarNames[] = {
    "LidarMount",      "LidarScan",      "RevolutionMotion", "CircleDetectionOptions",
    "CircleDetection", "detect_circles", "BeaconSighting",   "BeaconFix",
    "beacon_fixes",    "LidarOpponent"};

}  // namespace libdrom::localization::python
