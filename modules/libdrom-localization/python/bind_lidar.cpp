// The lidar scan, its circle detections and the closed-form beacon fix as Python sees them.
// A scan is checked when it is built and by validate(); detect_circles checks it again, so a
// scan edited field by field cannot slip a bad value through.

#include "bind_lidar.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conversions.hpp"
#include "libdrom/localization/sensors/beacon_detections.hpp"
#include "libdrom/localization/sensors/beacon_fix.hpp"
#include "libdrom/localization/sensors/beacon_likelihood.hpp"
#include "libdrom/localization/sensors/lidar_scan.hpp"

namespace py = pybind11;

namespace libdrom::localization::python {
namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Goes through Python's own float repr, the shortest text that reads back as the same double. A
// value that was stored as a float shows its widened digits: 0.1 comes out as 0.10000000149011612.
// It creates Python objects, so the caller must hold the GIL.
std::string num(double v) {
  return py::repr(py::float_(v));
}

// Copies a Python sequence or numpy array into a vector for the LidarScan field named by `field`,
// which is used only in the error text. FloatArray's forcecast lets integers and doubles in and
// narrows them to float.
std::vector<float> floatsFrom(const py::handle& values, const char* field) {
  // None stands for an absent array: it is the default of angles_rad and intensities in the
  // constructor, and assigning None to one of the array properties empties that field.
  if (values.is_none()) return {};
  FloatArray array;
  try {
    array = FloatArray::ensure(values);
  } catch (const py::error_already_set&) {
    array = FloatArray();
  }
  // ensure() gives a null array, not an exception, for values it cannot convert, so null is tested
  // before ndim() is read. A bare number has 0 dimensions and [[1, 2], [3, 4]] has 2; both are
  // refused, while an empty list has 1 and passes.
  if (!array || array.ndim() != 1) {
    throw py::type_error(std::string("LidarScan ") + field +
                         " must be a one-dimensional sequence of numbers");
  }
  // c_style makes the data contiguous, so this pointer range holds the elements in order even when
  // the caller passed a strided view such as a[::2]. The vector owns its copy, so later writes to
  // the caller's array do not reach the scan.
  return {array.data(), array.data() + array.size()};
}

FloatArray arrayOf(const std::vector<float>& values) {
  // Without a base object pybind11 copies the data into the new array. Writing scan.ranges_cm[0] =
  // 5 from Python therefore changes a temporary; to change the scan, assign the whole array back.
  return FloatArray(static_cast<py::ssize_t>(values.size()), values.data());
}

// LidarMount has to be registered before LidarScan: the constructor's default LidarMount{} is
// turned into a Python object while the binding is being defined, and that fails for a type
// pybind11 does not know yet.
void bindScan(py::module_& m) {
  py::class_<LidarMount>(m, "LidarMount",
                         "Where a lidar sits on the robot: offset, its centre in cm in the robot "
                         "frame (a SensorOffset or a (forward_cm, strafe_cm) tuple, at most 50 "
                         "cm from the robot's centre), and yaw_rad, where its angle zero faces, "
                         "counterclockwise from the robot's heading.")
      .def(py::init([](const py::object& offset, float yaw) {
             LidarMount mount{sensorOffsetFromObject(offset), yaw};
             // Runs on construction only. The offset and yaw_rad setters store what they are given
             // without this check.
             validateLidarMount(mount);
             return mount;
           }),
           py::arg("offset") = py::make_tuple(0.0f, 0.0f), py::arg("yaw_rad") = 0.0f)
      .def_property(
          "offset", [](const LidarMount& mount) { return mount.offset; },
          [](LidarMount& mount, const py::object& offset) {
            // Accepts the same forms as the constructor. The getter returns the offset by value,
            // so a change made to the object it hands out does not reach the mount; assign a whole
            // offset instead.
            mount.offset = sensorOffsetFromObject(offset);
          })
      .def_readwrite("yaw_rad", &LidarMount::yaw_rad)
      .def("__eq__", [](const LidarMount& a, const LidarMount& b) { return a == b; })
      .def("__repr__", [](const LidarMount& mount) {
        // Written like a constructor call, with the offset as a tuple because the constructor
        // takes one, so the text can be pasted back into Python.
        return "LidarMount(offset=(" + num(mount.offset.forward_cm) + ", " +
               num(mount.offset.strafe_cm) + "), yaw_rad=" + num(mount.yaw_rad) + ")";
      });

  py::class_<LidarScan>(
      m, "LidarScan",
      "One revolution of a spinning lidar: start_time_ns, when the first point was measured "
      "(the odometry's clock); ranges_cm, one per point (below min_range_cm or above "
      "max_range_cm, inf included, is a point that saw nothing; NaN is refused); the angles, "
      "radians in the lidar frame growing with the sweep, as angles_rad (one per point) or "
      "start_angle_rad + k * angle_increment_rad; revolution_ns, the time of one turn; mount, "
      "a LidarMount; optional intensities. Arrays read back as new numpy arrays. The "
      "constructor and validate() raise ValueError naming the first bad field.")
      .def(py::init([](std::int64_t start, const py::object& ranges, float increment,
                       float startAngle, const py::object& angles, std::int64_t revolution,
                       const LidarMount& mount, float minRange, float maxRange,
                       const py::object& intensities) {
             // Fields are set by name because the Python argument order puts the commonly given
             // ones first and need not follow the struct's member order.
             LidarScan scan;
             scan.start_time_ns = start;
             scan.ranges_cm = floatsFrom(ranges, "ranges_cm");
             scan.angle_increment_rad = increment;
             scan.start_angle_rad = startAngle;
             // Left empty when no angles are given, so the points are described by start_angle_rad
             // and angle_increment_rad: with 0 and 0.01, point 3 lies at 0.03 rad.
             scan.angles_rad = floatsFrom(angles, "angles_rad");
             scan.revolution_ns = revolution;
             // Copies the mount, so later edits to the caller's object leave the scan alone.
             // Reading scan.mount, by contrast, gives a reference into the scan, and setting
             // scan.mount.yaw_rad edits the scan in place.
             scan.mount = mount;
             scan.min_range_cm = minRange;
             scan.max_range_cm = maxRange;
             scan.intensities = floatsFrom(intensities, "intensities");
             // Comes last so that it sees the scan with every field filled in; when it throws,
             // Python gets the exception and no scan.
             validateLidarScan(scan);
             return scan;
           }),
           py::arg("start_time_ns"), py::arg("ranges_cm"), py::arg("angle_increment_rad") = 0.0f,
           py::arg("start_angle_rad") = 0.0f, py::arg("angles_rad") = py::none(),
           py::arg("revolution_ns") = LidarScan{}.revolution_ns, py::arg("mount") = LidarMount{},
           py::arg("min_range_cm") = LidarScan{}.min_range_cm,
           py::arg("max_range_cm") = LidarScan{}.max_range_cm, py::arg("intensities") = py::none())
      .def_readwrite("start_time_ns", &LidarScan::start_time_ns)
      .def_readwrite("revolution_ns", &LidarScan::revolution_ns)
      .def_readwrite("mount", &LidarScan::mount)
      .def_readwrite("min_range_cm", &LidarScan::min_range_cm)
      .def_readwrite("max_range_cm", &LidarScan::max_range_cm)
      .def_readwrite("start_angle_rad", &LidarScan::start_angle_rad)
      .def_readwrite("angle_increment_rad", &LidarScan::angle_increment_rad)
      .def_property(
          "ranges_cm", [](const LidarScan& s) { return arrayOf(s.ranges_cm); },
          [](LidarScan& s, const py::object& v) { s.ranges_cm = floatsFrom(v, "ranges_cm"); })
      .def_property(
          "angles_rad", [](const LidarScan& s) { return arrayOf(s.angles_rad); },
          [](LidarScan& s, const py::object& v) { s.angles_rad = floatsFrom(v, "angles_rad"); })
      .def_property(
          "intensities", [](const LidarScan& s) { return arrayOf(s.intensities); },
          [](LidarScan& s, const py::object& v) { s.intensities = floatsFrom(v, "intensities"); })
      .def("validate", &validateLidarScan, "Raises ValueError naming the first bad field.")
      .def(
          "angles",
          [](const LidarScan& s) {
            // Doubles, unlike the float array behind angles_rad, and filled through angle(k), so
            // it has one entry per point even when angles_rad is empty.
            py::array_t<double> out(static_cast<py::ssize_t>(s.size()));
            // The unchecked view skips bounds checks on each write; the loop keeps within the
            // array because both use s.size().
            auto view = out.mutable_unchecked<1>();
            for (std::size_t k = 0; k < s.size(); ++k) {
              view(static_cast<py::ssize_t>(k)) = s.angle(k);
            }
            return out;
          },
          "Every point's angle in the lidar frame, radians, as a new numpy array.")
      .def(
          "point_time_ns",
          [](const LidarScan& s, std::size_t k) {
            // k is unsigned, so Python's negative indices are refused during argument conversion
            // with a TypeError and do not count from the end. For 100 points, 99 is the last valid
            // k and 100 raises IndexError.
            if (k >= s.size()) throw py::index_error("no point " + std::to_string(k));
            return s.pointTimeNs(k);
          },
          py::arg("k"), "When point k was measured, ns.")
      .def("__len__", &LidarScan::size)
      .def("__eq__", [](const LidarScan& a, const LidarScan& b) { return a == b; })
      .def("__repr__", [](const LidarScan& s) {
        return "<LidarScan " + std::to_string(s.size()) +
               " points at t=" + std::to_string(s.start_time_ns) + " ns, revolution " +
               std::to_string(s.revolution_ns) + " ns>";
      });
}

void bindDetections(py::module_& m) {
  py::class_<RevolutionMotion>(m, "RevolutionMotion",
                               "Where the robot is one revolution after a scan started, in its "
                               "frame at the start: forward_cm, strafe_cm (left) and turn_rad "
                               "(counterclockwise, within pi either way).")
      .def(py::init([](double f, double s, double t) {
             // Filled by position: all three members are doubles, so reordering them in the struct
             // would still compile and silently swap the values.
             return RevolutionMotion{f, s, t};
           }),
           py::arg("forward_cm") = 0.0, py::arg("strafe_cm") = 0.0, py::arg("turn_rad") = 0.0)
      .def_readwrite("forward_cm", &RevolutionMotion::forward_cm)
      .def_readwrite("strafe_cm", &RevolutionMotion::strafe_cm)
      .def_readwrite("turn_rad", &RevolutionMotion::turn_rad)
      .def("__repr__", [](const RevolutionMotion& r) {
        return "RevolutionMotion(forward_cm=" + num(r.forward_cm) +
               ", strafe_cm=" + num(r.strafe_cm) + ", turn_rad=" + num(r.turn_rad) + ")";
      });

  // One default-built struct supplies the keyword defaults, so Python and C++ callers start from
  // the same numbers. They are converted to Python objects during registration, so this local need
  // not outlive the function.
  const CircleDetectionOptions defaults;
  py::class_<CircleDetectionOptions>(
      m, "CircleDetectionOptions",
      "How detect_circles groups returns and fits circles: neighbouring returns closer than "
      "gap_cm + gap_share * range lie on one object; a circle needs min_points returns (3 when "
      "its radius is fitted); known_radius_cm > 0 fits only centres of that radius, 0 fits the "
      "radius too, within [min_radius_cm, max_radius_cm]; max_residual_cm bounds the returns' "
      "root-mean-square distance from the circle.")
      .def(py::init([](float gap, float share, std::uint32_t fewest, float known, float smallest,
                       float largest, float residual) {
             // Filled by position, so the arguments must keep the struct's member order.
             // range_sigma_cm and range_sigma_share are not constructor arguments: they start at
             // the struct's defaults and are set as attributes afterwards.
             return CircleDetectionOptions{gap, share, fewest, known, smallest, largest, residual};
           }),
           py::arg("gap_cm") = defaults.gap_cm, py::arg("gap_share") = defaults.gap_share,
           py::arg("min_points") = defaults.min_points,
           py::arg("known_radius_cm") = defaults.known_radius_cm,
           py::arg("min_radius_cm") = defaults.min_radius_cm,
           py::arg("max_radius_cm") = defaults.max_radius_cm,
           py::arg("max_residual_cm") = defaults.max_residual_cm)
      .def_readwrite("gap_cm", &CircleDetectionOptions::gap_cm)
      .def_readwrite("gap_share", &CircleDetectionOptions::gap_share)
      .def_readwrite("min_points", &CircleDetectionOptions::min_points)
      .def_readwrite("known_radius_cm", &CircleDetectionOptions::known_radius_cm)
      .def_readwrite("min_radius_cm", &CircleDetectionOptions::min_radius_cm)
      .def_readwrite("max_radius_cm", &CircleDetectionOptions::max_radius_cm)
      .def_readwrite("max_residual_cm", &CircleDetectionOptions::max_residual_cm)
      .def_readwrite("range_sigma_cm", &CircleDetectionOptions::range_sigma_cm)
      .def_readwrite("range_sigma_share", &CircleDetectionOptions::range_sigma_share);

  // A result type: no constructor is bound and its fields are read-only.
  py::class_<CircleDetection>(
      m, "CircleDetection",
      "A circle found in a scan: its centre (x_cm, y_cm) in the robot frame at the scan's "
      "start, radius_cm, range_cm and bearing_rad from the lidar (its frame at the start), "
      "residual_cm, the returns supporting it (first_point, point_count) and time_ns, when its "
      "middle return was measured.")
      .def_readonly("x_cm", &CircleDetection::x_cm)
      .def_readonly("y_cm", &CircleDetection::y_cm)
      .def_readonly("radius_cm", &CircleDetection::radius_cm)
      .def_readonly("range_cm", &CircleDetection::range_cm)
      .def_readonly("bearing_rad", &CircleDetection::bearing_rad)
      .def_readonly("residual_cm", &CircleDetection::residual_cm)
      .def_readonly("first_point", &CircleDetection::first_point)
      .def_readonly("point_count", &CircleDetection::point_count)
      .def_readonly("time_ns", &CircleDetection::time_ns)
      .def("__repr__", [](const CircleDetection& d) {
        // Leaves out residual_cm, first_point and time_ns, so two detections with the same text
        // can still differ.
        return "CircleDetection(x_cm=" + num(d.x_cm) + ", y_cm=" + num(d.y_cm) +
               ", radius_cm=" + num(d.radius_cm) + ", range_cm=" + num(d.range_cm) +
               ", bearing_rad=" + num(d.bearing_rad) +
               ", point_count=" + std::to_string(d.point_count) + ")";
      });

  // The two option types above must already be registered, as their default values are converted
  // here. The scan is passed by reference and the GIL stays held during the call, so no other
  // Python thread can edit it meanwhile.
  m.def(
      "detect_circles",
      [](const LidarScan& scan, const RevolutionMotion& motion,
         const CircleDetectionOptions& options) { return detectCircles(scan, motion, options); },
      py::arg("scan"), py::arg("motion") = RevolutionMotion{},
      py::arg("options") = CircleDetectionOptions{},
      "The circles in scan, de-skewed by the robot's motion over the revolution (a "
      "RevolutionMotion), as a list of CircleDetection; the same bits on every machine. "
      "Raises ValueError for a bad scan, motion or option, naming it.");
}

void bindFix(py::module_& m) {
  py::class_<BeaconSighting>(m, "BeaconSighting",
                             "One post seen and known: its centre (post_x_cm, post_y_cm) on the "
                             "table, and its range_cm and bearing_rad from the lidar.")
      .def(py::init([](double x, double y, double range, double bearing) {
             // Filled by position with four doubles: the post's table coordinates first, then what
             // the lidar measured.
             return BeaconSighting{x, y, range, bearing};
           }),
           py::arg("post_x_cm"), py::arg("post_y_cm"), py::arg("range_cm"), py::arg("bearing_rad"))
      .def_readwrite("post_x_cm", &BeaconSighting::post_x_cm)
      .def_readwrite("post_y_cm", &BeaconSighting::post_y_cm)
      .def_readwrite("range_cm", &BeaconSighting::range_cm)
      .def_readwrite("bearing_rad", &BeaconSighting::bearing_rad);

  py::class_<BeaconFix>(m, "BeaconFix",
                        "A robot pose (x_cm, y_cm, heading_rad) that explains beacon "
                        "sightings, with the root-mean-square range (cm) and bearing (rad) "
                        "errors of the sightings from it.")
      .def_readonly("x_cm", &BeaconFix::x_cm)
      .def_readonly("y_cm", &BeaconFix::y_cm)
      .def_readonly("heading_rad", &BeaconFix::heading_rad)
      .def_readonly("range_rms_cm", &BeaconFix::range_rms_cm)
      .def_readonly("bearing_rms_rad", &BeaconFix::bearing_rms_rad)
      .def("__repr__", [](const BeaconFix& f) {
        return "BeaconFix(x_cm=" + num(f.x_cm) + ", y_cm=" + num(f.y_cm) +
               ", heading_rad=" + num(f.heading_rad) + ", range_rms_cm=" + num(f.range_rms_cm) +
               ", bearing_rms_rad=" + num(f.bearing_rms_rad) + ")";
      });

  // Ranges alone cannot tell mirrored poses apart. With posts at (0, 0) and (100, 0), both 70.7 cm
  // from the lidar, it may stand at (50, 50) or (50, -50). The second post is 90 degrees
  // counterclockwise of the first from one and clockwise from the other, so the bearings decide.
  // Check for an empty list before taking the first pose.
  m.def(
      "beacon_fixes",
      [](const std::vector<BeaconSighting>& sightings, const LidarMount& mount) {
        return beaconFixes(sightings, mount);
      },
      py::arg("sightings"), py::arg("mount") = LidarMount{},
      "The robot poses that explain two or more BeaconSightings for a lidar at mount, best "
      "(bearings agreeing) first: one for three posts or more off a line, up to two (mirrored "
      "across the posts' line) for two posts or posts in a line, none when the ranges cannot "
      "meet.");
}

// Python can read and compare these but not build or edit them, as no constructor or setter is
// bound.
void bindOpponent(py::module_& m) {
  py::class_<LidarOpponent>(m, "LidarOpponent",
                            "A round object a lidar scan saw that no beacon post explains: its "
                            "centre (x_cm, y_cm) on the table, the time_ns its middle return was "
                            "measured and the point_count of returns that support it.")
      .def_readonly("x_cm", &LidarOpponent::x_cm)
      .def_readonly("y_cm", &LidarOpponent::y_cm)
      .def_readonly("time_ns", &LidarOpponent::time_ns)
      .def_readonly("point_count", &LidarOpponent::point_count)
      .def("__eq__", [](const LidarOpponent& a, const LidarOpponent& b) { return a == b; })
      .def("__repr__", [](const LidarOpponent& o) {
        return "LidarOpponent(x_cm=" + num(o.x_cm) + ", y_cm=" + num(o.y_cm) +
               ", time_ns=" + std::to_string(o.time_ns) +
               ", point_count=" + std::to_string(o.point_count) + ")";
      });
}

}  // namespace

// bindScan must run before bindFix, because beacon_fixes converts a default LidarMount when it is
// defined.
void bindLidar(py::module_& m) {
  bindScan(m);
  bindDetections(m);
  bindFix(m);
  bindOpponent(m);
}

}  // namespace libdrom::localization::python
