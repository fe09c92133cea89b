// velmor.hal's calibrated odometry: OdometryCalibration and CalibratedOdometry.

#include <pybind11/operators.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <sstream>

#include "libdrom/odometry/calibrated_odometry.hpp"

namespace py = pybind11;
using libdrom::odometry::CalibratedOdometry;
using libdrom::odometry::IOdometry;
using libdrom::odometry::OdometryCalibration;

// Exposes the calibration and the odometry wrapper that applies it to Python, adding no arithmetic
// of its own. A program builds an OdometryCalibration, checked on construction and read-only
// afterwards, and passes it with a source to CalibratedOdometry, which then serves wherever an
// IOdometry is accepted. IOdometry must already be registered when this runs, because pybind11
// looks up the base class at that point.
void bindCalibration(py::module_& m) {
  py::class_<OdometryCalibration>(
      m, "OdometryCalibration",
      "The systematic errors of a wheel odometry against true motion, as velmor.calibrate "
      "estimates them: over a step of true distance d and rotation phi the odometry reports "
      "distance_scale * d and turn_scale * phi + curvature * d.")
      .def(py::init([](double distance_scale, double turn_scale, double curvature) {
             const OdometryCalibration c{distance_scale, turn_scale, curvature};
             // Found through its argument's namespace, libdrom::odometry. pybind11 turns its
             // std::invalid_argument into ValueError, so distance_scale=2.5 raises and yields no
             // object.
             validate(c);
             return c;
           }),
           py::arg("distance_scale") = 1.0, py::arg("turn_scale") = 1.0, py::arg("curvature") = 0.0,
           "Raises ValueError for a scale outside [0.5, 2] or a curvature outside [-2, 2] rad/m.")
      .def_readonly("distance_scale", &OdometryCalibration::distance_scale,
                    "Measured / true distance; above 1 the odometry reads long.")
      .def_readonly("turn_scale", &OdometryCalibration::turn_scale, "Measured / true rotation.")
      .def_readonly("curvature", &OdometryCalibration::curvature,
                    "Rad of measured turn per metre truly driven (unequal wheels).")
      .def_property_readonly("is_identity", &OdometryCalibration::isIdentity)
      .def(py::self == py::self)
      .def("__repr__", [](const OdometryCalibration& c) {
        std::ostringstream out;
        // 17 significant digits let a double be read back exactly, at the price of longer text:
        // 1.1 prints as 1.1000000000000001.
        out.precision(17);
        out << "OdometryCalibration(distance_scale=" << c.distance_scale
            << ", turn_scale=" << c.turn_scale << ", curvature=" << c.curvature << ")";
        return out.str();
      });

  // The shared_ptr holder matches IOdometry's, as pybind11 requires of a derived class.
  // keep_alive<1, 2> in the constructor ties the Python source object to the wrapper: the
  // shared_ptr alone keeps just the C++ half of a Python subclass, and its get_pose override is
  // lost once the Python half is collected.
  py::class_<CalibratedOdometry, IOdometry, std::shared_ptr<CalibratedOdometry>>(
      m, "CalibratedOdometry",
      "An odometry source whose readings are another source's with a calibration's errors "
      "taken out, step by step (see OdometryCalibration). The corrected path starts where the "
      "source's does; with the identity calibration every reading passes through bit for bit. "
      "Thread-safe: the source is polled and corrected under one lock.")
      .def(py::init<std::shared_ptr<IOdometry>, const OdometryCalibration&>(), py::arg("source"),
           py::arg("calibration"), py::keep_alive<1, 2>(),
           "Raises ValueError for a calibration OdometryCalibration refuses.")
      .def_property_readonly("calibration", &CalibratedOdometry::calibration)
      .def_property_readonly("source", &CalibratedOdometry::source);
}
