#include "conversions.hpp"

#include <pybind11/eigen.h>

#include <string>

namespace py = pybind11;

namespace libdrom::localization::python {
namespace {

// Robots without numpy still take sigma as a plain sequence.
bool numpyAvailable() {
  static const bool available = [] {
    try {
      py::module_::import("numpy");
      return true;
    } catch (const py::error_already_set&) {
      return false;
    }
  }();
  return available;
}

}  // namespace

Eigen::Vector3d sigmaFromObject(const py::handle& obj) {
  if (numpyAvailable()) {
    py::detail::make_caster<Eigen::Vector3d> caster;
    if (caster.load(obj, true)) return py::detail::cast_op<Eigen::Vector3d>(caster);
  }
  if (!PySequence_Check(obj.ptr())) {
    throw py::type_error("Object of type '" +
                         std::string(py::str(obj.get_type().attr("__name__"))) +
                         "' is not an instance of 'sequence'");
  }
  const auto sequence = py::reinterpret_borrow<py::sequence>(obj);
  if (sequence.size() != 3)
    throw py::value_error("sigma must have exactly 3 elements (x, y, theta)");
  Eigen::Vector3d sigma;
  for (py::ssize_t i = 0; i < 3; ++i) sigma[i] = py::cast<double>(sequence[static_cast<size_t>(i)]);
  return sigma;
}

map::SensorOffset sensorOffsetFromObject(const py::handle& obj) {
  if (py::hasattr(obj, "forward_cm") && py::hasattr(obj, "strafe_cm")) {
    map::SensorOffset offset;
    offset.forward_cm = py::cast<float>(obj.attr("forward_cm"));
    offset.strafe_cm = py::cast<float>(obj.attr("strafe_cm"));
    return offset;
  }
  return py::cast<map::SensorOffset>(obj);
}

}  // namespace libdrom::localization::python
