#pragma once
// Registration of the lost-and-found records (recovery.hpp) in velmor.filter (handed on by
// velmor.estimator).

#include <pybind11/pybind11.h>

namespace libdrom::localization::python {

void bindRecovery(pybind11::module_& m);

}  // namespace libdrom::localization::python
