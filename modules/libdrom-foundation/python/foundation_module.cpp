// velmor.foundation: the Pose record shared by every velmor extension module.

#include <pybind11/operators.h>
#include <pybind11/pybind11.h>

#include <string>
#include <tuple>

#include "libdrom/foundation/pose.hpp"

namespace py = pybind11;
using libdrom::foundation::Pose;
using libdrom::foundation::Position;

namespace {

// Converts one Python number through pybind11's own float caster, so the accepted types match
// those of the bound float arguments. A failed load becomes a TypeError that names both the
// value's role and its Python type.
float toFloat(const py::handle& value, const char* what) {
  py::detail::make_caster<float> caster;
  // The true flag allows implicit conversion, so an int such as 3 is taken as 3.0.
  if (!caster.load(value, true)) {
    throw py::type_error(std::string(what) + " must be a number, not " +
                         std::string(py::str(py::type::handle_of(value).attr("__name__"))));
  }
  return py::detail::cast_op<float>(caster);
}

// Converts all three values before assigning, so a bad sequence leaves the pose untouched.
Position positionFromObject(const py::handle& value) {
  // Strings and bytes also satisfy the sequence protocol, so they are excluded by name. Without
  // this, b"abc" would have length 3 and turn into the position (97, 98, 99).
  if (!py::isinstance<py::sequence>(value) || py::isinstance<py::str>(value) ||
      py::isinstance<py::bytes>(value)) {
    throw py::type_error("position must be a sequence of three numbers (x, y, z)");
  }
  const auto sequence = py::reinterpret_borrow<py::sequence>(value);
  if (sequence.size() != 3) {
    throw py::value_error("position must have exactly 3 elements (x, y, z), got " +
                          std::to_string(sequence.size()));
  }
  // Braced initialisation evaluates left to right, so when several elements are bad the error
  // names the first one.
  return {toFloat(sequence[0], "position x"), toFloat(sequence[1], "position y"),
          toFloat(sequence[2], "position z")};
}

// Python's float repr of the widened value reads back to the same single float.
std::string floatRepr(float value) {
  // For example, 0.1f prints as 0.10000000149011612, the double nearest to what is really stored.
  return std::string(py::repr(py::float_(static_cast<double>(value))));
}

// Heading comes last here but third in the constructor; the keyword names keep the text valid as a
// constructor call for finite values.
std::string poseRepr(const Pose& pose) {
  return "Pose(x=" + floatRepr(pose.position.x) + ", y=" + floatRepr(pose.position.y) +
         ", z=" + floatRepr(pose.position.z) + ", heading=" + floatRepr(pose.heading) + ")";
}

using PoseState = std::tuple<float, float, float, float>;

}  // namespace

PYBIND11_MODULE(foundation, m) {
  m.doc() = "Foundation types shared by the velmor modules: the robot Pose.";

  py::class_<Pose>(m, "Pose",
                   "A robot pose: position x, y, z in metres and heading in radians, each stored "
                   "as a single-precision float.")
      .def(py::init<>(), "The zero pose.")
      .def(py::init([](float x, float y, float heading, float z) {
             // The third positional argument is the heading, not z: Pose(1, 2, 3) has heading 3
             // and z 0. Swapping the parameters would silently change such calls.
             return Pose{{x, y, z}, heading};
           }),
           py::arg("x"), py::arg("y"), py::arg("heading") = 0.0f, py::arg("z") = 0.0f)
      .def_property(
          "x", [](const Pose& p) { return p.position.x; },
          [](Pose& p, float v) { p.position.x = v; }, "x in metres.")
      .def_property(
          "y", [](const Pose& p) { return p.position.y; },
          [](Pose& p, float v) { p.position.y = v; }, "y in metres.")
      .def_property(
          "z", [](const Pose& p) { return p.position.z; },
          [](Pose& p, float v) { p.position.z = v; }, "z in metres.")
      .def_readwrite("heading", &Pose::heading, "Heading in radians.")
      .def_property(
          "position",
          [](const Pose& p) { return std::make_tuple(p.position.x, p.position.y, p.position.z); },
          [](Pose& p, const py::handle& value) { p.position = positionFromObject(value); },
          "(x, y, z) in metres; accepts any sequence of three numbers.")
      .def(py::self == py::self)
      .def(py::self != py::self)
      .def("__repr__", &poseRepr)
      .def("__copy__", [](const Pose& p) { return p; })
      .def(
          "__deepcopy__", [](const Pose& p, const py::dict&) { return p; }, py::arg("memo"))
      .def(py::pickle(
          [](const Pose& p) {
            // This order, with heading last, must match the unpacking below. All four entries are
            // floats, so a mismatch would swap values without any error, and changing the order
            // would also misread existing pickles.
            return PoseState{p.position.x, p.position.y, p.position.z, p.heading};
          },
          [](const PoseState& state) {
            const auto [x, y, z, heading] = state;
            return Pose{{x, y, z}, heading};
          }));
}
