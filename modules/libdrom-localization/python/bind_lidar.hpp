#pragma once
// Registration of the lidar records and their arithmetic (sensors/lidar_scan.hpp,
// beacon_detections.hpp, beacon_fix.hpp) in velmor.estimator.

#include <pybind11/pybind11.h>

namespace libdrom::localization::python {

void bindLidar(pybind11::module_& m);

}  // namespace libdrom::localization::python
