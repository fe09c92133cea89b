#pragma once
// Conversions of loosely typed Python values into record fields.

#include <pybind11/pybind11.h>

#include <Eigen/Core>

#include "libdrom/map/sensor_offset.hpp"

namespace libdrom::localization::python {

// Any 3-element numpy array (shape (3,) or (3, 1)) or sequence of numbers to (x, y, theta).
// Raises TypeError for a non-sequence, ValueError for another length and RuntimeError for an
// element that is not a number.
Eigen::Vector3d sigmaFromObject(const pybind11::handle& obj);

// An object with forward_cm and strafe_cm attributes, or anything velmor.map converts to a
// SensorOffset (an instance or a 2-tuple).
map::SensorOffset sensorOffsetFromObject(const pybind11::handle& obj);

}  // namespace libdrom::localization::python
