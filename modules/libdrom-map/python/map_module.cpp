// velmor.map: the table map, its geometric queries and its ftmap loaders.

#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <yaml-cpp/exceptions.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bind_beacons.hpp"
#include "bind_distance_field.hpp"
#include "libdrom/map/ftmap_file.hpp"
#include "libdrom/map/sensor_offset.hpp"
#include "libdrom/map/world_map.hpp"

namespace py = pybind11;
using libdrom::map::FtmapFileError;
using libdrom::map::FtmapParseError;
using libdrom::map::MapSegment;
using libdrom::map::SegmentKind;
using libdrom::map::SensorOffset;
using libdrom::map::WallHit;
using libdrom::map::WorldMap;
using Entry = libdrom::map::WorldMap::FtmapDictEntry;

namespace {

// Builds the Python map module around the library's WorldMap: value types, geometric queries and
// ftmap loaders. Helpers turn Python arguments into library records before a map is touched, and
// derive extra answers by asking the library's queries. This handle is set once during module
// setup and read by the exception translator when a file fails to load. Setup order matters: the
// parse error comes before the file error derived from it, and the value types before the WorldMap
// methods that use them.
py::handle fileErrorType;

// Gives the bare class name for error messages, such as "list" or "NoneType", without its module.
std::string typeName(const py::handle& value) {
  return py::str(py::type::handle_of(value).attr("__name__"));
}

// The float is widened without loss, so the printed digits read back to the same float: 0.1f shows
// as 0.10000000149011612.
std::string floatRepr(float value) {
  return py::repr(py::float_(static_cast<double>(value)));
}

// Spells the kind as Python source would, so the repr of a segment reads like the constructor call
// that makes it.
std::string kindRepr(SegmentKind kind) {
  return kind == SegmentKind::WALL ? "SegmentKind.WALL" : "SegmentKind.LINE";
}

// Runs pybind11's float conversion by hand so that a failure becomes a TypeError naming the
// offending type. Conversion is switched on, so ints and objects with __float__ pass as well.
float tupleFloat(const py::handle& value) {
  py::detail::make_caster<float> caster;
  if (!caster.load(value, true)) {
    throw py::type_error("SensorOffset values must be numbers, not " + typeName(value));
  }
  return py::detail::cast_op<float>(caster);
}

// The length is checked before the values, and the braces convert left to right, so the first bad
// value is the one reported. (3, -1.5) gives forward_cm 3 and strafe_cm -1.5; a tuple of three
// raises ValueError.
SensorOffset offsetFromTuple(const py::tuple& values) {
  if (values.size() != 2) {
    throw py::value_error("SensorOffset needs 2 values (forward_cm, strafe_cm), got " +
                          std::to_string(values.size()));
  }
  return {tupleFloat(values[0]), tupleFloat(values[1])};
}

// The C++ loaders let yaml-cpp's lookup and conversion errors through; Python callers get one
// exception type for every malformed map.
template <class Load>
void translatingYamlErrors(Load&& load) {
  try {
    std::forward<Load>(load)();
  } catch (const YAML::Exception& e) {
    // Only the message text survives the change of type. Exceptions that do not come from yaml-cpp
    // pass through with their own type.
    throw FtmapParseError(e.what());
  }
}

// Dict entries use the ftmap document's keys; they are checked here because the C++ entry
// record has no notion of a missing or mistyped field.
py::handle requiredKey(const py::dict& entry, const char* key) {
  // A key that is present with the value None gets past this test and is refused by the type check
  // of the caller.
  if (!entry.contains(key)) {
    throw FtmapParseError(std::string("ftmap.lines entry is missing '") + key + "'");
  }
  // The handle is borrowed: the dict owns the value, so use it while the entry is held and
  // unchanged.
  return entry[key];
}

// Returns the value narrowed to float. NaN and infinity count as numbers here, so limits on the
// range are left to the loader.
float numberKey(const py::dict& entry, const char* key) {
  const py::handle value = requiredKey(entry, key);
  // Python's bool is a subclass of int, so it has to be excluded first. The cheap float and int
  // checks come next, and numbers.Real is imported only when both fail; it lets in numpy floats
  // and Fraction. So 5, 2.5 and Fraction(5, 2) pass, while True, "5" and Decimal("5") do not.
  const bool number = !PyBool_Check(value.ptr()) &&
                      (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
                       py::isinstance(value, py::module_::import("numbers").attr("Real")));
  if (!number) {
    throw FtmapParseError(std::string("ftmap.lines entry '") + key + "' must be a number, not " +
                          typeName(value));
  }
  // An int too large for a double, such as 10**400, raises Python's OverflowError here instead of
  // a parse error.
  return static_cast<float>(py::float_(py::reinterpret_borrow<py::object>(value)));
}

// Keys are read in a fixed order, kind first, so an entry with several faults reports the
// earliest. Extra keys are ignored. The text of kind is passed on as it stands, and y keeps the
// document's downward direction.
Entry entryFromDict(const py::dict& dict) {
  const py::handle kind = requiredKey(dict, "kind");
  if (!py::isinstance<py::str>(kind)) {
    throw FtmapParseError("ftmap.lines entry 'kind' must be a string, not " + typeName(kind));
  }
  Entry entry;
  entry.kind = kind.cast<std::string>();
  entry.start_x = numberKey(dict, "startX");
  entry.start_y = numberKey(dict, "startY");
  entry.end_x = numberKey(dict, "endX");
  entry.end_y = numberKey(dict, "endY");
  entry.width_cm = numberKey(dict, "widthCm");
  return entry;
}

// Accepts lists, generators and other iterables, with records and dicts mixed freely. The full
// vector is built before the caller hands it on, so a bad third entry raises while the map is
// still as it was. Iterating a dict yields its keys, so passing one bare entry fails with "not
// str".
std::vector<Entry> entriesFromIterable(const py::iterable& items) {
  std::vector<Entry> entries;
  for (const py::handle item : items) {
    if (py::isinstance<Entry>(item)) {
      entries.push_back(item.cast<Entry>());
    } else if (py::isinstance<py::dict>(item)) {
      entries.push_back(entryFromDict(py::reinterpret_borrow<py::dict>(item)));
    } else {
      throw FtmapParseError("ftmap.lines entry must be a FtmapDictEntry or a dict, not " +
                            typeName(item));
    }
  }
  return entries;
}

// Messages that name the file and, for broken JSON, the line and column of the fault.
void loadFile(WorldMap& map, const std::filesystem::path& path) {
  // load_ftmap and from_file both come through here, so they fail in the same way; an
  // FtmapFileError reaches Python through the translator set up in the module body.
  libdrom::map::loadFtmapFile(map, path);
}

std::string mapRepr(const WorldMap& map) {
  return "<WorldMap " + floatRepr(map.width_cm) + " x " + floatRepr(map.height_cm) + " cm, " +
         std::to_string(map.segments.size()) + " segments>";
}

// A map holding `segment` alone and no border walls: its queries apply the library's own
// distance and membership rules to that one segment, so no rule is written twice.
WorldMap soleSegmentMap(const MapSegment& segment) {
  // The default size is 0 x 0, which implies no border walls. The index is not rebuilt after the
  // assignment, so queries scan the segments, which costs nothing with one.
  WorldMap map;
  map.segments = {segment};
  return map;
}

// The kind must be that of the segment in the map; with the other kind the query finds nothing and
// returns infinity.
float distanceTo(const WorldMap& sole, SegmentKind kind, float x, float y) {
  return kind == SegmentKind::WALL ? sole.distanceToNearestWall(x, y)
                                   : sole.distanceToNearestLine(x, y);
}

// The membership twin of distanceTo, under the same condition: a kind that differs from the
// segment's gives false.
bool isOn(const WorldMap& sole, SegmentKind kind, float x, float y) {
  return kind == SegmentKind::WALL ? sole.isOnWall(x, y) : sole.isOnLine(x, y);
}

// Holds a copy of the segment, so the result outlives the temporary list that walls() returns.
struct NearestSegment {
  MapSegment segment;
  float distance = 0.0f;
};

// Ties go to the first wall in walls() order, as the map's own scans resolve them; a NaN
// distance never wins, as in distanceToNearestWall.
std::optional<NearestSegment> nearestWall(const WorldMap& map, float x, float y) {
  std::optional<NearestSegment> nearest;
  // Starting at infinity and comparing with a strict less-than keeps both rules: distances 4, 4,
  // 3, 3 end with the third wall. A map without walls leaves the result empty.
  float best = std::numeric_limits<float>::infinity();
  for (const MapSegment& wall : map.walls()) {
    // A small map is built for each wall, so the cost grows with the number of walls; border walls
    // are in the list and can win too.
    const float d = distanceTo(soleSegmentMap(wall), SegmentKind::WALL, x, y);
    if (d < best) {
      best = d;
      nearest = NearestSegment{wall, d};
    }
  }
  return nearest;
}

// The tolerance is private to the map, so it is measured through the membership test: the
// farthest point along the normal that still counts as on the segment. The segment is moved to
// be centred on the origin first, where float coordinates are finest; the tolerance depends on
// its kind and width only.
float surfaceTolerance(const MapSegment& segment) {
  const float dx = segment.end_x - segment.start_x;
  const float dy = segment.end_y - segment.start_y;
  MapSegment centred = segment;
  // Halving the extent both ways puts the midpoint on the origin: an extent of (3, 4) runs from
  // (-1.5, -2) to (1.5, 2).
  centred.start_x = -0.5f * dx;
  centred.start_y = -0.5f * dy;
  centred.end_x = 0.5f * dx;
  centred.end_y = 0.5f * dy;
  const WorldMap sole = soleSegmentMap(centred);
  const double length = std::hypot(static_cast<double>(dx), static_cast<double>(dy));
  // The unit normal is the direction turned by a quarter circle: (3, 4) has length 5 and gives
  // (-0.8, 0.6). A segment of length zero has no direction, so straight up is used and the
  // division by zero is avoided.
  const double nx = length > 0.0 ? -dy / length : 0.0;
  const double ny = length > 0.0 ? dx / length : 1.0;
  const auto at = [&](double d) {
    // The search runs in double, but points are rounded to float because that is what the map's
    // queries take.
    return std::pair{static_cast<float>(nx * d), static_cast<float>(ny * d)};
  };
  const auto on = [&](double d) {
    const auto [x, y] = at(d);
    return isOn(sole, segment.kind, x, y);
  };
  if (!on(0.0)) return std::numeric_limits<float>::quiet_NaN();  // a non-finite segment
  // From here on, inside is a distance known to be on the segment. Doubling outside looks for one
  // that is off: with a tolerance of 2.6, 1 and 2 are on and 4 is off, which leaves the bracket 2
  // to 4.
  double inside = 0.0;
  double outside = 1.0;
  while (on(outside)) {
    inside = outside;
    outside *= 2.0;
    // Reached when no tested distance was off the segment; it also keeps the doubling from running
    // forever.
    if (!std::isfinite(outside)) return std::numeric_limits<float>::infinity();
  }
  // Bisection keeps inside on and outside off. From 2 to 4 with a tolerance of 2.6, 3 is off, 2.5
  // is on and 2.75 is off, so the bracket shrinks to 2.5 to 2.75.
  for (int i = 0; i < 80; ++i) {
    const double middle = 0.5 * (inside + outside);
    // Once the midpoint rounds to one of the ends, no double lies between them and further rounds
    // would change nothing. The limit of 80 covers a bracket shrinking towards zero, where doubles
    // keep getting finer.
    if (middle == inside || middle == outside) break;
    (on(middle) ? inside : outside) = middle;
  }
  // The answer is the library's float distance at the last point still on the segment, not the
  // double that was searched, so it can be compared directly with what the distance queries
  // return.
  const auto [x, y] = at(inside);
  return distanceTo(sole, segment.kind, x, y);
}

// What a classmethod made of the class it was called on; its signature says "typing.Self", so
// the stubs and help() name the calling class rather than a bare object.
// The cone from angles in radians; the map itself takes no sine or cosine (view_cone.hpp).
std::optional<WallHit> wallInCone(const WorldMap& map, float x, float y, double direction,
                                  double halfAngle, float maxRange, bool toFace) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  // pybind11 turns invalid_argument into ValueError.
  if (!(halfAngle >= 0.0 && halfAngle <= 1.5707963267948966)) {
    throw std::invalid_argument("half_angle must lie in [0, pi/2] radians, not " +
                                std::to_string(halfAngle));
  }
  // The sine and cosine of an infinite or NaN angle are NaN, which would give the cone no
  // direction.
  if (!std::isfinite(direction)) {
    throw std::invalid_argument("direction must be finite, not " + std::to_string(direction));
  }
  // The angles go in as unit vectors, computed in double and then narrowed. Direction 0 with
  // half-angle 0 gives direction (1, 0), cosine 1 and sine 0. The max keeps the cosine from
  // falling below zero through rounding near pi/2, where it is almost zero.
  return map.nearestWallInCone(
      {x, y, static_cast<float>(std::cos(direction)), static_cast<float>(std::sin(direction)),
       std::max(0.0f, static_cast<float>(std::cos(halfAngle))),
       static_cast<float>(std::sin(halfAngle)), maxRange},
      toFace ? libdrom::map::WallSurface::FACE : libdrom::map::WallSurface::CENTRE_LINE);
}

// Owns one reference to the new object while it travels from the bound function to the caster
// below.
struct InstanceOfCls {
  py::object instance;
};

}  // namespace

namespace pybind11::detail {
// The specialisation has to stand before the module body, where binding from_file first needs a
// caster for this type.
template <>
struct type_caster<InstanceOfCls> {
  PYBIND11_TYPE_CASTER(InstanceOfCls, const_name("typing.Self"));
  // Refuses every load, so the type works as a return value but not as an argument.
  bool load(handle, bool) { return false; }
  static handle cast(const InstanceOfCls& src, return_value_policy, handle) {
    // A caster must hand back a new reference. The wrapper drops its own when destroyed, so
    // without the increment the object could die before Python receives it.
    return src.instance.inc_ref();
  }
};
}  // namespace pybind11::detail

PYBIND11_MODULE(map, m) {
  m.doc() =
      "The competition table map: line and wall segments with border walls, geometric queries "
      "in centimetres, and the ftmap loaders.";

  // If this import fails, its Python error propagates and the import of this module fails with it.
  py::module_::import("velmor.foundation");

  auto parseError = py::register_exception<FtmapParseError>(m, "FtmapParseError", PyExc_ValueError);
  parseError.attr("__doc__") = "A malformed ftmap document, file or entry list.";
  // Never destroyed: the translator may run until the interpreter is gone.
  auto* fileError = new py::exception<FtmapFileError>(m, "FtmapFileError", parseError.ptr());
  fileError->attr("__doc__") =
      "A map file that did not load: an FtmapParseError whose message names the file. .path is "
      "the file; .line and .column (from 1) where a JSON reader stops in text that is not JSON, "
      "else None; .field the document field holding a value out of range (\"table.widthCm\", "
      "\"lines[3].startY\"), else None. Sizes and widths must lie above 0 and at most "
      "MAX_EXTENT_CM, coordinates within MAX_EXTENT_CM of 0, and files hold at most "
      "MAX_FILE_BYTES.";
  // A handle does not hold a reference; it stays valid because the exception object above is never
  // deleted.
  fileErrorType = *fileError;
  // Registered after FtmapParseError's, so tried before it.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      // An exception of another type leaves this function uncaught, and pybind11 then offers it to
      // the next translator.
      if (error) std::rethrow_exception(error);
    } catch (const FtmapFileError& e) {
      // Calling the Python type makes a real instance, so the attributes can be attached before it
      // is raised.
      py::object instance = py::reinterpret_borrow<py::object>(fileErrorType)(e.what());
      // Lines and columns count from 1, which leaves 0 free to mean that no position is known.
      const auto orNone = [](std::size_t v) { return v == 0 ? py::none() : py::cast(v); };
      // The path is stored as a str, even when the caller passed an os.PathLike.
      instance.attr("path") = py::cast(e.path().string());
      instance.attr("line") = orNone(e.line());
      instance.attr("column") = orNone(e.column());
      instance.attr("field") = e.field().empty() ? py::none() : py::cast(e.field());
      // Raises the prepared instance itself; setting an error from the message alone would lose
      // the four attributes.
      PyErr_SetObject(fileErrorType.ptr(), instance.ptr());
    }
  });
  m.attr("MAX_EXTENT_CM") = libdrom::map::kMaxFtmapExtentCm;
  m.attr("MAX_FILE_BYTES") = libdrom::map::kMaxFtmapFileBytes;

  // Two constructors are tried in order. A lone tuple is not a number, so it fails the first and
  // falls to the second; SensorOffset(5) matches the first and leaves strafe_cm at 0.
  py::class_<SensorOffset>(m, "SensorOffset",
                           "Mounting offset of a surface sensor in the robot frame, in cm: "
                           "forward_cm along the heading, strafe_cm to the robot's left. "
                           "A (forward_cm, strafe_cm) tuple is accepted wherever one is expected.")
      .def(py::init([](float forward, float strafe) {
             return SensorOffset{forward, strafe};
           }),
           py::arg("forward_cm") = 0.0f, py::arg("strafe_cm") = 0.0f)
      .def(py::init(&offsetFromTuple), py::arg("values"))
      .def_readwrite("forward_cm", &SensorOffset::forward_cm)
      .def_readwrite("strafe_cm", &SensorOffset::strafe_cm)
      .def(
          "__eq__",
          [](const SensorOffset& a, const SensorOffset& b) {
            // The comparison is exact, with no tolerance. Tuples convert here as well, so
            // SensorOffset(1, 2) == (1, 2) holds, while unrelated types get NotImplemented through
            // is_operator.
            return a.forward_cm == b.forward_cm && a.strafe_cm == b.strafe_cm;
          },
          py::is_operator())
      .def(
          "__ne__",
          [](const SensorOffset& a, const SensorOffset& b) {
            // The exact negation of the test above, so an offset holding NaN differs even from
            // itself.
            return !(a.forward_cm == b.forward_cm && a.strafe_cm == b.strafe_cm);
          },
          py::is_operator())
      .def("__repr__", [](const SensorOffset& o) {
        return "SensorOffset(forward_cm=" + floatRepr(o.forward_cm) +
               ", strafe_cm=" + floatRepr(o.strafe_cm) + ")";
      });
  // The conversion calls SensorOffset with the tuple and so ends in offsetFromTuple. If that
  // raises, pybind11 clears the error, and the caller sees the usual TypeError about incompatible
  // arguments rather than the specific message.
  py::implicitly_convertible<py::tuple, SensorOffset>();

  // Must be registered before MapSegment, whose constructor has SegmentKind::LINE as a default
  // value that is converted to Python as soon as it is bound.
  py::enum_<SegmentKind>(m, "SegmentKind", "Whether a map segment is a floor line or a wall.")
      .value("LINE", SegmentKind::LINE)
      .value("WALL", SegmentKind::WALL);

  py::class_<MapSegment>(m, "MapSegment",
                         "One straight line or wall in map centimetres; width_cm widens the "
                         "membership tests and never enters the distances.")
      .def(
          py::init([](SegmentKind kind, float startX, float startY, float endX, float endY,
                      float width) { return MapSegment{kind, startX, startY, endX, endY, width}; }),
          py::arg("kind") = SegmentKind::LINE, py::arg("start_x") = 0.0f, py::arg("start_y") = 0.0f,
          py::arg("end_x") = 0.0f, py::arg("end_y") = 0.0f, py::arg("width_cm") = 0.0f)
      // def_readwrite would hand out the enum by reference: a kind read before an assignment
      // would change with it.
      .def_property(
          "kind", [](const MapSegment& s) { return s.kind; },
          [](MapSegment& s, SegmentKind kind) { s.kind = kind; })
      .def_readwrite("start_x", &MapSegment::start_x)
      .def_readwrite("start_y", &MapSegment::start_y)
      .def_readwrite("end_x", &MapSegment::end_x)
      .def_readwrite("end_y", &MapSegment::end_y)
      .def_readwrite("width_cm", &MapSegment::width_cm)
      .def(py::self == py::self)
      .def(py::self != py::self)
      .def("__repr__", [](const MapSegment& s) {
        return "MapSegment(kind=" + kindRepr(s.kind) + ", start_x=" + floatRepr(s.start_x) +
               ", start_y=" + floatRepr(s.start_y) + ", end_x=" + floatRepr(s.end_x) +
               ", end_y=" + floatRepr(s.end_y) + ", width_cm=" + floatRepr(s.width_cm) + ")";
      });

  py::class_<Entry>(m, "FtmapDictEntry",
                    "One decoded ftmap entry for WorldMap.load_from_dict, in document "
                    "orientation (y counts downwards from the top edge of the table).")
      .def(py::init([](std::string kind, float startX, float startY, float endX, float endY,
                       float width) {
             // kind is taken by value and moved, so the string is not copied a second time. Its
             // text is not checked here.
             return Entry{std::move(kind), startX, startY, endX, endY, width};
           }),
           py::arg("kind") = "line", py::arg("start_x") = 0.0f, py::arg("start_y") = 0.0f,
           py::arg("end_x") = 0.0f, py::arg("end_y") = 0.0f, py::arg("width_cm") = 0.0f)
      .def_readwrite("kind", &Entry::kind)
      .def_readwrite("start_x", &Entry::start_x)
      .def_readwrite("start_y", &Entry::start_y)
      .def_readwrite("end_x", &Entry::end_x)
      .def_readwrite("end_y", &Entry::end_y)
      .def_readwrite("width_cm", &Entry::width_cm)
      .def("__repr__", [](const Entry& e) {
        return "FtmapDictEntry(kind=" + std::string(py::repr(py::str(e.kind))) +
               ", start_x=" + floatRepr(e.start_x) + ", start_y=" + floatRepr(e.start_y) +
               ", end_x=" + floatRepr(e.end_x) + ", end_y=" + floatRepr(e.end_y) +
               ", width_cm=" + floatRepr(e.width_cm) + ")";
      });

  using Probe = WorldMap::SensorProbe;
  py::class_<Probe>(m, "SensorProbe",
                    "What a surface sensor sees: its field position (x, y) in cm, whether it is "
                    "on a segment of the probed kind, and the distance in cm to the nearest one "
                    "(inf without any).")
      .def_readonly("x", &Probe::x)
      .def_readonly("y", &Probe::y)
      .def_readonly("on", &Probe::on)
      .def_readonly("distance", &Probe::distance)
      .def("__repr__", [](const Probe& p) {
        // The flag is spelled in Python's way, since streaming a C++ bool would give 1 or 0.
        return "SensorProbe(x=" + floatRepr(p.x) + ", y=" + floatRepr(p.y) +
               ", on=" + (p.on ? "True" : "False") + ", distance=" + floatRepr(p.distance) + ")";
      });

  // The segment property returns a copy, so setting n.segment.start_x changes that copy and leaves
  // n as it was.
  py::class_<NearestSegment>(m, "NearestSegment",
                             "A segment of the map and a point's distance in cm to it.")
      .def_property_readonly("segment", [](const NearestSegment& n) { return n.segment; })
      .def_readonly("distance", &NearestSegment::distance)
      .def("__repr__", [](const NearestSegment& n) {
        // Reuses the repr bound to MapSegment, which is why that class has to be registered by the
        // time this runs.
        return "NearestSegment(segment=" + std::string(py::repr(py::cast(n.segment))) +
               ", distance=" + floatRepr(n.distance) + ")";
      });

  py::class_<WallHit>(m, "WallHit",
                      "The nearest wall point a distance sensor sees: distance in cm from the "
                      "apex, the point (x, y), and the wall: segment indexes the map's stored "
                      "segments (None for a border wall), border is the border wall's side (0 "
                      "bottom, 1 right, 2 top, 3 left; None for a stored wall).")
      .def_readonly("distance", &WallHit::distance_cm)
      .def_readonly("x", &WallHit::x)
      .def_readonly("y", &WallHit::y)
      .def_property_readonly("segment",
                             [](const WallHit& h) -> std::optional<int> {
                               // A negative index is the library's mark for "not a stored segment"
                               // and becomes None. A hit on the top border therefore shows segment
                               // None and border 2.
                               if (h.segment < 0) return std::nullopt;
                               return h.segment;
                             })
      .def_property_readonly("border",
                             [](const WallHit& h) -> std::optional<int> {
                               if (h.border < 0) return std::nullopt;
                               return h.border;
                             })
      .def(py::self == py::self)
      .def(py::self != py::self)
      .def("__repr__", [](const WallHit& h) {
        // Applies the same rule as the two properties above, so the text and the attributes agree.
        const auto opt = [](std::int32_t v) {
          return v < 0 ? std::string("None") : std::to_string(v);
        };
        return "WallHit(distance=" + floatRepr(h.distance_cm) + ", x=" + floatRepr(h.x) +
               ", y=" + floatRepr(h.y) + ", segment=" + opt(h.segment) +
               ", border=" + opt(h.border) + ")";
      });

  m.def("surface_tolerance", &surfaceTolerance, py::arg("segment"),
        "How far in cm from the segment's centre a point still counts as on it, by the map's "
        "membership rule for the segment's kind (NaN for a non-finite segment).");

  // Kept in a variable because from_file is attached to the class after the other methods are
  // bound.
  py::class_<WorldMap> worldMap(
      m, "WorldMap",
      "The table map: width_cm x height_cm with line and wall segments. When both sizes are "
      "positive, four border walls are implied; they are never stored in segments.");
  worldMap
      .def(py::init<>(), "An empty 0 x 0 map.")
      // Every assignment rebuilds the map's grid; the queries would otherwise see the fields no
      // longer match it and scan every segment until the next load.
      .def_property(
          "width_cm", [](const WorldMap& map) { return map.width_cm; },
          [](WorldMap& map, float width) {
            map.width_cm = width;
            map.rebuildIndex();
          })
      .def_property(
          "height_cm", [](const WorldMap& map) { return map.height_cm; },
          [](WorldMap& map, float height) {
            map.height_cm = height;
            map.rebuildIndex();
          })
      .def_property(
          "segments", [](const WorldMap& map) { return map.segments; },
          [](WorldMap& map, std::vector<MapSegment> segments) {
            // The list arrives already converted to C++ copies, so later edits to it do not reach
            // the map. In the same way, map.segments.append(s) changes just the list that was
            // read; assign the extended list back to store it.
            map.segments = std::move(segments);
            map.rebuildIndex();
          },
          "Every stored line and wall. Reading gives a new list of copies; assign a list to "
          "replace them.")
      .def(
          "parse_ftmap",
          [](WorldMap& map, const std::string& text) {
            // Parsing from text needs the wrapper, so that a YAML error surfaces as
            // FtmapParseError.
            translatingYamlErrors([&] { map.parseFtmap(text); });
          },
          py::arg("text"), "Replace the map by the ftmap document in text.")
      .def("load_ftmap", &loadFile, py::arg("path"),
           "Replace the map by the ftmap file at path (str or os.PathLike). A file that does not "
           "load raises FtmapFileError naming it and, for text that is not valid JSON, the line "
           "and column where a JSON reader stops. A folder, a file over MAX_FILE_BYTES, or sizes, "
           "widths or coordinates out of range leave the map as it was.")
      .def(
          "load_from_dict",
          [](WorldMap& map, float width, float height, const py::iterable& entries) {
            // The entries are converted in full before loadFromDict is entered, so a bad entry
            // raises without changing the map.
            map.loadFromDict(width, height, entriesFromIterable(entries));
          },
          py::arg("width"), py::arg("height"), py::arg("entries"),
          "Replace the map by a width x height table and the given entries: FtmapDictEntry "
          "objects or dicts with the ftmap keys kind, startX, startY, endX, endY, widthCm.")
      .def("lines", &WorldMap::lines, "Copies of the stored lines, in stored order.")
      .def("walls", &WorldMap::walls,
           "Copies of the stored walls in stored order, then the border walls if any.")
      .def("is_on_line", &WorldMap::isOnLine, py::arg("x"), py::arg("y"))
      .def("is_on_black_line", &WorldMap::isOnBlackLine, py::arg("x"), py::arg("y"))
      .def("is_on_wall", &WorldMap::isOnWall, py::arg("x"), py::arg("y"))
      .def("distance_to_nearest_line", &WorldMap::distanceToNearestLine, py::arg("x"), py::arg("y"),
           "Distance in cm to the nearest line's centre; inf without lines.")
      .def("distance_to_nearest_wall", &WorldMap::distanceToNearestWall, py::arg("x"), py::arg("y"),
           "Distance in cm to the nearest wall or border wall; inf without any.")
      .def("sensor_field_position", &WorldMap::sensorFieldPosition, py::arg("x"), py::arg("y"),
           py::arg("theta"), py::arg("offset"),
           "(x, y) on the table of a sensor at offset on a robot at (x, y) with heading theta.")
      .def("sensor_is_on_line", &WorldMap::sensorIsOnLine, py::arg("x"), py::arg("y"),
           py::arg("theta"), py::arg("offset"))
      .def("sensor_is_on_wall", &WorldMap::sensorIsOnWall, py::arg("x"), py::arg("y"),
           py::arg("theta"), py::arg("offset"))
      .def("probe_sensor", &WorldMap::probeSensor, py::arg("kind"), py::arg("x"), py::arg("y"),
           py::arg("theta"), py::arg("offset"),
           "A SensorProbe of the segments of kind for a sensor at offset on a robot at (x, y) "
           "with heading theta: the same answers as sensor_field_position, sensor_is_on_line or "
           "sensor_is_on_wall and distance_to_nearest_line or _wall, from one scan.")
      .def("nearest_wall", &nearestWall, py::arg("x"), py::arg("y"),
           "The wall or border wall nearest to (x, y) as a NearestSegment (the first one in "
           "walls() order on a tie), or None when the map has no wall or a coordinate is NaN.")
      .def("nearest_wall_in_cone", &wallInCone, py::arg("x"), py::arg("y"), py::arg("direction"),
           py::arg("half_angle"), py::arg("max_range") = std::numeric_limits<float>::infinity(),
           py::kw_only(), py::arg("to_face") = false,
           "The nearest wall point a distance sensor at (x, y) sees, looking along direction "
           "(radians) with a cone of half_angle (radians, 0 to pi/2) up to max_range cm: the "
           "wall point inside that cone sector closest to (x, y), as a WallHit, or None. Lines "
           "are not seen; among walls at the same distance the first in walls() order wins. "
           "Walls are their centre lines, or with to_face their faces, as a real sensor sees "
           "them: the band of the wall's width about its centre line, flat at its ends.")
      .def(
          "nearest_wall_along_ray",
          [](const WorldMap& map, float x, float y, double direction, float maxRange, bool toFace) {
            // A half-angle of zero has cosine 1 and sine 0, which narrows the cone to a ray; the
            // direction check in wallInCone still applies.
            return wallInCone(map, x, y, direction, 0.0, maxRange, toFace);
          },
          py::arg("x"), py::arg("y"), py::arg("direction"),
          py::arg("max_range") = std::numeric_limits<float>::infinity(), py::kw_only(),
          py::arg("to_face") = false,
          "nearest_wall_in_cone with a half-angle of zero: where a ray from (x, y) along "
          "direction (radians) first meets a wall (its face with to_face) within max_range cm, "
          "or None.")
      .def("__copy__", [](const WorldMap& map) { return map; })
      .def(
          "__deepcopy__", [](const WorldMap& map, const py::dict&) { return map; }, py::arg("memo"))
      .def("__repr__", &mapRepr);

  // pybind11 has no classmethod helper; a real one lets subclasses load themselves.
  const py::cpp_function fromFile(
      [](const py::type& cls, const std::filesystem::path& path) {
        // Calls the class without arguments, so a subclass that wants to use from_file needs a
        // constructor that works that way.
        py::object map = cls();
        // The reference points at the C++ map inside the Python object, which is therefore filled
        // in place. If loading throws, the new object is dropped and the caller sees the error
        // alone.
        loadFile(map.cast<WorldMap&>(), path);
        return InstanceOfCls{std::move(map)};
      },
      py::name("from_file"), py::arg("cls"), py::arg("path"),
      "A new map of this class loaded from the ftmap file at path; errors as load_ftmap.");
  // The classmethod object passes the class it was called on as the first argument, cls.
  PyObject* classMethod = PyClassMethod_New(fromFile.ptr());
  // A null result means Python has already set an error; error_already_set picks it up and carries
  // it out.
  if (classMethod == nullptr) throw py::error_already_set();
  // PyClassMethod_New returns a new reference, so it is stolen here; borrowing it would leak one.
  worldMap.attr("from_file") = py::reinterpret_steal<py::object>(classMethod);

  // Both calls come after WorldMap is registered, since their functions take one and the generated
  // signatures then show its Python name.
  libdrom::map::python::bindBeacons(m);
  libdrom::map::python::bindDistanceField(m);
}
