// The low lidar's wall likelihood as Python sees it: its options, and a cloud given as an array
// scored in one call, so that a particle filter written in Python pays one crossing per scan.

#include "bind_lidar_walls.hpp"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libdrom/localization/sensors/lidar_walls.hpp"
#include "libdrom/map/distance_field.hpp"

namespace py = pybind11;

namespace libdrom::localization::python {
namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Python's own repr gives the shortest text that reads back as the same double, so a printed
// option can be pasted into a constructor without loss. std::to_string would stop at six decimals:
// 1e-07 would print as 0.000000.
std::string num(double v) {
  return py::repr(py::float_(v));
}

// Copies the rows into C++ particles, so the caller needs the GIL here but not for what follows.
// ensure() converts lists and other dtypes to a contiguous float64 array. An array of shape (0, 3)
// passes and gives an empty cloud, while an empty list has shape (0,) and is refused.
std::vector<Particle> particlesFrom(const py::handle& values) {
  const auto array = DoubleArray::ensure(values);
  // The order matters: a failed conversion leaves a null array, which must not be asked for its
  // shape, and shape(1) exists only once ndim is known to be 2.
  if (!array || array.ndim() != 2 || array.shape(1) != 3) {
    throw py::value_error(
        "particles must be an (n, 3) array of x_m, y_m and heading_rad, one row per particle");
  }
  std::vector<Particle> particles(static_cast<std::size_t>(array.shape(0)));
  const double* p = array.data();
  for (std::size_t i = 0; i < particles.size(); ++i) {
    // The array is row-major with three values to a row, so particle 2 is read from p[6], p[7] and
    // p[8]. Only the pose is set; the rest of a Particle stays as its default construction left
    // it.
    particles[i].pose.position.x = static_cast<float>(p[3 * i]);
    particles[i].pose.position.y = static_cast<float>(p[3 * i + 1]);
    particles[i].pose.heading = static_cast<float>(p[3 * i + 2]);
  }
  return particles;
}

}  // namespace

// The two functions take a LidarScan, a RevolutionMotion and a DistanceField, which are not
// registered here; a call works only once other bindings have registered those types.
void bindLidarWalls(py::module_& m) {
  // The keyword defaults are read from a default-constructed record, so a default changed in C++
  // reaches Python without an edit here.
  const LidarWallOptions defaults;
  py::class_<LidarWallOptions>(
      m, "LidarWallOptions",
      "How a low lidar's returns are scored against the walls: every lidar_wall_stride-th "
      "return (0: none) as a mixture of a Gaussian of lidar_wall_sigma_cm about the nearest "
      "wall surface and a lidar_wall_clutter_share spread evenly up to "
      "lidar_wall_max_distance_cm, the largest distance counted.")
      .def(py::init([](std::uint32_t stride, double sigma, double clutter, double reach) {
             // The values fill the record by position, so they must follow the order of its
             // fields: three are doubles, and a swapped pair would still compile. Nothing is
             // range-checked at this point; validate() does that on request.
             return LidarWallOptions{stride, sigma, clutter, reach};
           }),
           py::arg("lidar_wall_stride") = defaults.lidar_wall_stride,
           py::arg("lidar_wall_sigma_cm") = defaults.lidar_wall_sigma_cm,
           py::arg("lidar_wall_clutter_share") = defaults.lidar_wall_clutter_share,
           py::arg("lidar_wall_max_distance_cm") = defaults.lidar_wall_max_distance_cm)
      .def_readwrite("lidar_wall_stride", &LidarWallOptions::lidar_wall_stride)
      .def_readwrite("lidar_wall_sigma_cm", &LidarWallOptions::lidar_wall_sigma_cm)
      .def_readwrite("lidar_wall_clutter_share", &LidarWallOptions::lidar_wall_clutter_share)
      .def_readwrite("lidar_wall_max_distance_cm", &LidarWallOptions::lidar_wall_max_distance_cm)
      .def("validate", &validateLidarWallOptions, "Raises ValueError naming the first bad field.")
      .def("__eq__", [](const LidarWallOptions& a, const LidarWallOptions& b) { return a == b; })
      .def("__repr__", [](const LidarWallOptions& o) {
        return "LidarWallOptions(lidar_wall_stride=" + std::to_string(o.lidar_wall_stride) +
               ", lidar_wall_sigma_cm=" + num(o.lidar_wall_sigma_cm) +
               ", lidar_wall_clutter_share=" + num(o.lidar_wall_clutter_share) +
               ", lidar_wall_max_distance_cm=" + num(o.lidar_wall_max_distance_cm) + ")";
      });

  m.def(
      "score_lidar_walls",
      [](const LidarScan& scan, const RevolutionMotion& motion, const map::DistanceField& field,
         const py::handle& particles, const LidarWallOptions& options) {
        // Has to come before the GIL is released, since it reads Python objects. The scoring then
        // works on its own copy of the cloud.
        const std::vector<Particle> cloud = particlesFrom(particles);
        py::array_t<double> out(static_cast<py::ssize_t>(cloud.size()));
        // A new numpy array holds uninitialised memory, so the zeros must be written before the
        // scorer sees it.
        std::fill_n(out.mutable_data(), cloud.size(), 0.0);
        {
          // Other Python threads run while the cloud is scored, so nothing in this block may
          // create or release a Python object. The braces take the GIL back before out is
          // returned, and also before an exception from the scorer is turned into a Python one.
          const py::gil_scoped_release release;
          scoreLidarWalls(scan, motion, field, cloud,
                          std::span<double>(out.mutable_data(), cloud.size()), options);
        }
        return out;
      },
      py::arg("scan"), py::arg("motion"), py::arg("field"), py::arg("particles"),
      py::arg("options"),
      "Each particle's log likelihood of the scan's returns against the walls (a new float64 "
      "array; zeros when the stride is 0). particles is an (n, 3) array of the robot's poses "
      "at the scan's start: x_m, y_m, heading_rad, taken as single floats like every particle. "
      "The returns are de-skewed by motion (a RevolutionMotion). Raises ValueError for a bad "
      "scan, motion or option, naming it.");

  m.def(
      "lidar_wall_points",
      [](const LidarScan& scan, const RevolutionMotion& motion, const LidarWallOptions& options) {
        // Any field will do: the points do not depend on it. The smallest one there is.
        map::WorldMap square;
        square.width_cm = 1.0f;
        square.height_cm = 1.0f;
        // Static, so the field is built on the first call and outlives every model that is given
        // its address. Later calls still fill in square, but it is no longer used.
        static const map::DistanceField tiny(square, 1.0f, 0.0f);
        const LidarWallLikelihood model(scan, motion, &tiny, options);
        py::array_t<double> out({static_cast<py::ssize_t>(model.pointCount()), py::ssize_t{2}});
        double* data = out.mutable_data();
        for (std::size_t i = 0; i < model.pointCount(); ++i) {
          // Interleaves the model's two parallel sequences into rows: point 3 lands in data[6]
          // (forward) and data[7] (left).
          data[2 * i] = model.forwardCm()[i];
          data[2 * i + 1] = model.leftCm()[i];
        }
        return out;
      },
      py::arg("scan"), py::arg("motion"), py::arg("options"),
      "The returns score_lidar_walls scores, de-skewed, in the robot's frame at the scan's "
      "start: an (n, 2) array of cm forward and to the left.");
}

}  // namespace libdrom::localization::python
