#pragma once
// Registration functions of the velmor.localization module, one per bound type family.

#include <pybind11/pybind11.h>

namespace libdrom::localization::python {

void bindSurfaceKind(pybind11::module_& m);
void bindSurfaceMeasurement(pybind11::module_& m);
void bindObservation(pybind11::module_& m);
void bindLocalizationConfig(pybind11::module_& m);
void bindLocalization(pybind11::module_& m);

}  // namespace libdrom::localization::python
