#include "conversions.hpp"

// pybind11's Eigen caster default-constructs its vector and assigns it later; after inlining,
// g++ 12 reports that as a possibly uninitialised read. The caster is only read after load().
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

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
    if (caster.load(obj, true)) {
      const Eigen::Vector3d& loaded = py::detail::cast_op<const Eigen::Vector3d&>(caster);
      return Eigen::Vector3d(loaded.x(), loaded.y(), loaded.z());
    }
  }
  if (!PySequence_Check(obj.ptr())) {
    throw py::type_error("Object of type '" +
                         std::string(py::str(obj.get_type().attr("__name__"))) +
                         "' is not an instance of 'sequence'");
  }
  const auto sequence = py::reinterpret_borrow<py::sequence>(obj);
  if (sequence.size() != 3)
    throw py::value_error("sigma must have exactly 3 elements (x, y, theta)");
  Eigen::Vector3d sigma = Eigen::Vector3d::Zero();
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
