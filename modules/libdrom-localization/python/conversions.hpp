#pragma once
// Conversions of loosely typed Python values into record fields. Each error names the argument
// and what it accepts; the exception types are the records' own (a value of the right kind
// that does not convert is a RuntimeError, as pybind11's cast errors are).

#include <pybind11/pybind11.h>

#include <Eigen/Core>
#include <optional>

#include "libdrom/map/sensor_offset.hpp"
#include "libdrom/map/world_map.hpp"

namespace libdrom::localization::python {

// Any 3-element numpy array (shape (3,) or (3, 1)) or sequence of numbers to (x, y, theta).
// Raises TypeError for a non-sequence, ValueError for another length and RuntimeError for an
// element that is not a number.
Eigen::Vector3d sigmaFromObject(const pybind11::handle& obj);

// An object with forward_cm and strafe_cm attributes, or anything velmor.map converts to a
// SensorOffset (an instance or a 2-tuple). RuntimeError for anything else but None, which
// fails pybind11's overload resolution (TypeError), as for any record taken by reference.
map::SensorOffset sensorOffsetFromObject(const pybind11::handle& obj);

// What a service takes as its table_map besides a WorldMap and None.
enum class TableNames {
  Refused,   // anything else is a RuntimeError (Localization's, a cast error)
  Accepted,  // a str names a shipped table (velmor.tables); anything else is a TypeError
};

// None gives no map; a velmor.map.WorldMap a copy of it.
std::optional<map::WorldMap> tableMapFromObject(const pybind11::handle& obj, TableNames names);

}  // namespace libdrom::localization::python
