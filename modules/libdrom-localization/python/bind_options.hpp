#pragma once
// Registration of the estimator's options, distance readings and uncertainty report: bound in
// velmor.filter, so that the filter unit needs no other module, and handed on by
// velmor.estimator.

#include <pybind11/pybind11.h>

namespace libdrom::localization::python {

void bindEnums(pybind11::module_& m);
void bindOptions(pybind11::module_& m);
void bindRangeReading(pybind11::module_& m);
void bindUncertainty(pybind11::module_& m);

}  // namespace libdrom::localization::python
