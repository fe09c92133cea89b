#pragma once
// Registration of the walls' distance field (distance_field.hpp) in velmor.map.

#include <pybind11/pybind11.h>

namespace libdrom::map::python {

void bindDistanceField(pybind11::module_& m);

}  // namespace libdrom::map::python
