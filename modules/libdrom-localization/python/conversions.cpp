#include "conversions.hpp"

// pybind11's Eigen caster default-constructs its vector and assigns it later; after inlining,
// g++ 12 reports that as a possibly uninitialised read. The caster is only read after load().
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <pybind11/eigen.h>

#include <cstddef>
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

std::string typeName(const py::handle& obj) {
  return py::str(obj.get_type().attr("__name__"));
}

// The value as an error message shows it: its type and a repr cut to a readable length.
std::string shown(const py::handle& obj) {
  constexpr std::size_t kLongest = 60;
  std::string text = py::repr(obj);
  if (text.size() > kLongest) text = text.substr(0, kLongest - 3) + "...";
  return typeName(obj) + " " + text;
}

// pybind11's float conversion (a float, an int, or an object with __float__ or __index__).
template <class T>
T number(const py::handle& value, const std::string& what, const char* accepts) {
  py::detail::make_caster<T> caster;
  if (!caster.load(value, true)) {
    throw py::cast_error(what + " must be a number" + accepts + ", not " + shown(value));
  }
  return py::detail::cast_op<T>(caster);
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
    throw py::type_error("Object of type '" + typeName(obj) + "' is not an instance of 'sequence'");
  }
  const auto sequence = py::reinterpret_borrow<py::sequence>(obj);
  if (sequence.size() != 3)
    throw py::value_error("sigma must have exactly 3 elements (x, y, theta)");
  if (py::isinstance<py::str>(obj) || py::isinstance<py::bytes>(obj)) {
    throw py::cast_error(
        "sigma must be 3 numbers (x m, y m, heading rad) in a list, tuple or "
        "numpy array, not " +
        shown(obj));
  }
  static constexpr const char* kAxes[] = {"x, m", "y, m", "heading, rad"};
  Eigen::Vector3d sigma = Eigen::Vector3d::Zero();
  for (std::size_t i = 0; i < 3; ++i) {
    sigma[static_cast<Eigen::Index>(i)] = number<double>(
        sequence[i], "sigma[" + std::to_string(i) + "]",
        (std::string(" (") + kAxes[i] + "; math.inf leaves the axis alone)").c_str());
  }
  return sigma;
}

map::SensorOffset sensorOffsetFromObject(const py::handle& obj) {
  if (py::hasattr(obj, "forward_cm") && py::hasattr(obj, "strafe_cm")) {
    map::SensorOffset offset;
    offset.forward_cm = number<float>(obj.attr("forward_cm"), "sensor.forward_cm", " (cm)");
    offset.strafe_cm = number<float>(obj.attr("strafe_cm"), "sensor.strafe_cm", " (cm)");
    return offset;
  }
  try {
    return py::cast<map::SensorOffset>(obj);
  } catch (const py::reference_cast_error&) {
    throw;  // None: a record taken by reference, refused by overload resolution
  } catch (const py::cast_error&) {
    throw py::cast_error(
        "sensor must be a velmor.map.SensorOffset, a (forward_cm, strafe_cm) tuple of two "
        "numbers or an object with forward_cm and strafe_cm attributes (cm), not " +
        shown(obj));
  }
}

std::optional<map::WorldMap> tableMapFromObject(const py::handle& obj, TableNames names) {
  if (obj.is_none()) return std::nullopt;
  if (names == TableNames::Accepted && py::isinstance<py::str>(obj)) {
    // velmor.tables names the shipped tables when the name is not one of them.
    const py::object file = py::module_::import("velmor.tables").attr("path")(obj);
    return py::module_::import("velmor.map")
        .attr("WorldMap")
        .attr("from_file")(py::str(file))
        .cast<map::WorldMap>();
  }
  try {
    return obj.cast<map::WorldMap>();
  } catch (const py::cast_error&) {
  }
  if (names == TableNames::Accepted) {
    const py::object shipped = py::module_::import("velmor.tables").attr("names")();
    throw py::type_error("table_map must be a velmor.map.WorldMap, the name of a shipped table (" +
                         std::string(py::str(", ").attr("join")(shipped).cast<std::string>()) +
                         ") or None, not " + shown(obj));
  }
  std::string hint;
  if (py::isinstance<py::str>(obj)) {
    hint = "; load a shipped table with velmor.map.WorldMap.from_file(velmor.tables.path(" +
           std::string(py::repr(obj)) + "))";
  }
  throw py::cast_error("table_map must be a velmor.map.WorldMap or None, not " + shown(obj) + hint);
}

}  // namespace libdrom::localization::python
