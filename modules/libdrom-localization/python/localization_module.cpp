// velmor.localization: the localization records and service for Python robot programs.

#include "bindings.hpp"

namespace py = pybind11;
using namespace libdrom::localization::python;

PYBIND11_MODULE(localization, m) {
  m.doc() =
      "Python bindings for libdrom-localization (Phase-2 pass-through upgraded with a Phase-6 "
      "particle-filter core).";

  // The siblings register Pose, IOdometry, WorldMap and SensorOffset with the shared registry.
  py::module_::import("velmor.foundation");
  py::module_::import("velmor.hal");
  py::module_::import("velmor.map");

  bindSurfaceKind(m);
  bindSurfaceMeasurement(m);
  bindObservation(m);
  bindLocalizationConfig(m);
  bindLocalization(m);
}
