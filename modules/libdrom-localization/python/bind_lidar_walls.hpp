#pragma once
// Registration of the low lidar's wall likelihood (sensors/lidar_walls.hpp) in velmor.estimator.

#include <pybind11/pybind11.h>

namespace libdrom::localization::python {

void bindLidarWalls(pybind11::module_& m);

}  // namespace libdrom::localization::python
