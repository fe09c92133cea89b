// The beacon map as Python sees it: read-only values loaded from a beacon document.

#include "bind_beacons.hpp"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <string>

#include "libdrom/map/beacon_map.hpp"
#include "libdrom/map/world_map.hpp"

namespace py = pybind11;

namespace libdrom::map::python {
namespace {

// Publishes beacon documents to Python as values that cannot be edited there, leaving loading,
// parsing and the table check to the map library. bindBeacons registers the error type, then
// posts, sides and the map that holds them. Lists and looked-up sides go out as copies, so a
// script can alter them without touching the loaded map. The repr helpers widen floats to double
// and let Python print them.
std::string floatRepr(float value) {
  return py::repr(py::float_(static_cast<double>(value)));
}

// Python's own str repr quotes and escapes the id, so one holding a quote or newline still prints
// on one line. A radius of 0.1f prints as 0.10000000149011612, the float's exact neighbourhood
// rather than a rounded 0.1.
std::string postRepr(const BeaconPost& p) {
  return "BeaconPost(id=" + std::string(py::repr(py::str(p.id))) + ", x_cm=" + floatRepr(p.x_cm) +
         ", y_cm=" + floatRepr(p.y_cm) + ", radius_cm=" + floatRepr(p.radius_cm) + ")";
}

}  // namespace

void bindBeacons(py::module_& m) {
  // As a subclass of ValueError, it is also caught by callers that handle ValueError alone.
  auto error = py::register_exception<BeaconMapError>(m, "BeaconMapError", PyExc_ValueError);
  error.attr("__doc__") = "A beacon map document that did not load: '<file>: <field>: <problem>'.";

  // Defining __eq__ without __hash__ makes pybind11 set __hash__ to None, so posts compare by
  // value but cannot go into a set or serve as dict keys.
  py::class_<BeaconPost>(m, "BeaconPost",
                         "One round beacon post outside the table: its id, centre (x_cm, y_cm) "
                         "in the table frame (y up, like WorldMap) and radius_cm.")
      .def_readonly("id", &BeaconPost::id)
      .def_readonly("x_cm", &BeaconPost::x_cm)
      .def_readonly("y_cm", &BeaconPost::y_cm)
      .def_readonly("radius_cm", &BeaconPost::radius_cm)
      .def("__eq__", [](const BeaconPost& a, const BeaconPost& b) { return a == b; })
      .def("__repr__", &postRepr);

  py::class_<BeaconSide>(m, "BeaconSide",
                         "The posts of one starting side, and the side they mirror ('' when "
                         "the document lists them).")
      .def_readonly("name", &BeaconSide::name)
      .def_readonly("mirror_of", &BeaconSide::mirror_of)
      .def_property_readonly(
          "posts", [](const BeaconSide& s) { return s.posts; }, "A new list of the posts.")
      .def("__repr__", [](const BeaconSide& s) {
        // A side blue with 3 posts mirroring yellow reads <BeaconSide 'blue', 3 posts, mirroring
        // yellow>; an empty mirror_of drops the last part.
        return "<BeaconSide " + std::string(py::repr(py::str(s.name))) + ", " +
               std::to_string(s.posts.size()) + " posts" +
               (s.mirror_of.empty() ? "" : ", mirroring " + s.mirror_of) + ">";
      });

  py::class_<BeaconMap>(m, "BeaconMap",
                        "The beacon posts around a table, per starting side, from a beacon map "
                        "document (format 'flowchart-beacon-map', version 1; see the lidar "
                        "guide). Raises BeaconMapError naming the file, field and value of the "
                        "first fault.")
      .def_static("from_file", &loadBeaconMap, py::arg("path"),
                  "The beacon map in the file at path (str or os.PathLike).")
      .def_static("parse", &parseBeaconMap, py::arg("text"), py::arg("source") = "<beacon map>",
                  "The beacon map in the document text; errors name source.")
      .def_readonly("name", &BeaconMap::name)
      .def_readonly("width_cm", &BeaconMap::width_cm)
      .def_readonly("height_cm", &BeaconMap::height_cm)
      .def_property_readonly(
          "sides", [](const BeaconMap& b) { return b.sides; }, "A new list of the sides.")
      .def(
          "side",
          [](const BeaconMap& b, const std::string& name) {
            // The pointer is null for an unknown name.
            const BeaconSide* side = b.side(name);
            if (side == nullptr) {
              std::string known;
              // The separator is skipped while the list is still empty, so sides red and blue give
              // "red, blue".
              for (const BeaconSide& s : b.sides) known += (known.empty() ? "" : ", ") + s.name;
              throw py::key_error("no side '" + name + "' in the beacon map (it has " + known +
                                  ")");
            }
            // The lambda returns by value, so the side is copied out and stays valid after the map
            // is gone.
            return *side;
          },
          py::arg("name"), "The side of that name; KeyError naming the sides otherwise.")
      .def("check_table", &BeaconMap::checkTable, py::arg("table"),
           "Raises ValueError when the WorldMap table is not the size the posts were placed "
           "for.")
      .def("__repr__", [](const BeaconMap& b) {
        return "<BeaconMap " + std::string(py::repr(py::str(b.name))) + " " +
               floatRepr(b.width_cm) + " x " + floatRepr(b.height_cm) + " cm, " +
               std::to_string(b.sides.size()) + " sides>";
      });
}

}  // namespace libdrom::map::python
