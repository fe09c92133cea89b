// velmor.record: the flight recorder for Python programs (attach to a live service, or drive it
// from a lock-step simulation of the filter unit) and the replay of its files.

#include <pybind11/pybind11.h>

#include "record_bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(record, m) {
  using namespace libdrom::recording::python;
  m.doc() =
      "Flight recording of the localization service into MCAP files that robotics viewers "
      "open, and bit-exact replay of those files.";
  // Pose, the records, the service and StepKind come from the siblings' shared registry.
  py::module_::import("velmor.foundation");
  py::module_::import("velmor.map");
  py::module_::import("velmor.localization");
  py::module_::import("velmor.filter");
  py::module_::import("velmor.estimator");
  bindTopics(m);
  bindRecordErrors(m);
  bindRecorder(m);
  bindReplay(m);
}
