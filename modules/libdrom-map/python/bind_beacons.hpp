#pragma once
// Registration of the beacon map (beacon_map.hpp) in velmor.map.

#include <pybind11/pybind11.h>

namespace libdrom::map::python {

void bindBeacons(pybind11::module_& m);

}  // namespace libdrom::map::python
