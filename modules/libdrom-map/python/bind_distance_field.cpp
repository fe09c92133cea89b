// The walls' distance field as Python sees it: built from a WorldMap, looked up one point or an
// array at a time, its nodes readable as a numpy array.

#include "bind_distance_field.hpp"

#include <pybind11/numpy.h>

#include <cstddef>

#include "libdrom/map/distance_field.hpp"
#include "libdrom/map/world_map.hpp"

namespace py = pybind11;

namespace libdrom::map::python {

// Wraps the library's distance field for Python: the constructor builds the grid from a WorldMap,
// and the lookups then read it. Single points and whole arrays share one distance method, which
// picks its path by argument type. Array results and the values dump are freshly allocated, so
// writing to them leaves the field unchanged.
void bindDistanceField(py::module_& m) {
  py::class_<DistanceField>(
      m, "DistanceField",
      "How far each point lies from the nearest wall surface (a wall's band outline, a border "
      "wall's line), cm, on a grid of nodes every resolution_cm over the table grown by "
      "margin_cm, interpolated bilinearly between nodes and +inf beyond them. Built once per "
      "map with the same bits on every machine. Raises ValueError for a resolution or margin "
      "out of range or a map with no wall.")
      .def(py::init([](const WorldMap& map, float resolution, float margin) {
             // The arguments are already C++ values here and the build needs no Python object, so
             // other Python threads may run meanwhile. The guard takes the lock back when the
             // lambda returns, before pybind11 wraps the result.
             const py::gil_scoped_release release;
             return DistanceField(map, resolution, margin);
           }),
           py::arg("table_map"), py::arg("resolution_cm") = 1.0f, py::arg("margin_cm") = 10.0f)
      .def_property_readonly("resolution_cm", &DistanceField::resolution)
      .def_property_readonly("x0_cm", &DistanceField::x0, "The first node's x, map cm.")
      .def_property_readonly("y0_cm", &DistanceField::y0, "The first node's y, map cm.")
      .def_property_readonly(
          "shape", [](const DistanceField& f) { return py::make_tuple(f.rows(), f.columns()); },
          "(rows, columns): nodes along y, then along x.")
      .def(
          "values",
          [](const DistanceField& f) {
            // The array is laid out row by row, matching the order of the field's values, so one
            // flat index serves both: with 3 columns, k = 4 is row 1, column 1.
            py::array_t<float> out({f.rows(), f.columns()});
            float* data = out.mutable_data();
            const auto values = f.values();
            for (std::size_t k = 0; k < values.size(); ++k) data[k] = values[k];
            return out;
          },
          "A new (rows, columns) float32 array of the nodes' values, cm: row j, column i is "
          "the node at (x0_cm + i * resolution_cm, y0_cm + j * resolution_cm).")
      .def(
          "distance",
          [](const DistanceField& f, const py::object& x, const py::object& y) -> py::object {
            // One array is enough to choose this path; a number beside it becomes an array of size
            // 1.
            if (py::isinstance<py::array>(x) || py::isinstance<py::array>(y)) {
              // Conversion to contiguous doubles lets the library walk plain pointers, whatever
              // the dtype or strides passed in.
              const auto xs = py::array_t<double, py::array::c_style | py::array::forcecast>(x);
              const auto ys = py::array_t<double, py::array::c_style | py::array::forcecast>(y);
              // Sizes are compared, not shapes: x of shape (2, 3) goes with y of shape (6,), and
              // the result takes x's shape. Without this check the library would read past the
              // shorter array.
              if (xs.size() != ys.size()) {
                throw py::value_error("distance needs as many x as y values");
              }
              py::array_t<double> out(xs.request().shape);
              f.distances(xs.data(), ys.data(), static_cast<std::size_t>(xs.size()),
                          out.mutable_data());
              return out;
            }
            // Numpy scalars are not arrays, so they come here too and give a plain Python float.
            return py::float_(f.distance(x.cast<double>(), y.cast<double>()));
          },
          py::arg("x_cm"), py::arg("y_cm"),
          "The interpolated distance at (x_cm, y_cm), map cm; numpy arrays give an array. "
          "+inf outside the grid.")
      .def("nearest_node", &DistanceField::nearestNode, py::arg("x_cm"), py::arg("y_cm"),
           "The value of the node nearest (x_cm, y_cm); +inf outside the grid.")
      .def_static("exact_distance", &DistanceField::exactDistance, py::arg("table_map"),
                  py::arg("x_cm"), py::arg("y_cm"),
                  "The distance from (x_cm, y_cm) to the nearest wall surface, from every "
                  "wall: what a node there holds.")
      .def("__repr__", [](const DistanceField& f) {
        return "<DistanceField " + std::to_string(f.rows()) + " x " + std::to_string(f.columns()) +
               " nodes, resolution_cm=" + py::repr(py::float_(f.resolution())).cast<std::string>() +
               ">";
      });
}

}  // namespace libdrom::map::python
