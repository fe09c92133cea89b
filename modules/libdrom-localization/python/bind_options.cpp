// The estimator's options, its distance readings and its uncertainty report, registered in
// velmor.filter (the filter unit takes them) and handed on by velmor.estimator.

#include "bind_options.hpp"

#include <pybind11/numpy.h>
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "conversions.hpp"
#include "libdrom/localization/estimator_options.hpp"
#include "libdrom/localization/particle_filter.hpp"
#include "libdrom/localization/range_reading.hpp"

namespace py = pybind11;

namespace libdrom::localization::python {
namespace {

// A field of EstimatorOptions reached through its offset, so that the one description of the
// fields (forEachOptionField) also makes the Python properties and keyword arguments.
template <class Field>
Field& fieldAt(EstimatorOptions& options, std::ptrdiff_t offset) {
  // The offset counts bytes from the start of the record and is the same in every instance, so one
  // measured on any EstimatorOptions fits all others. Field must be the exact type stored there:
  // the cast checks nothing.
  return *reinterpret_cast<Field*>(reinterpret_cast<char*>(&options) + offset);
}

// Picks the accepted Python types by the field's C++ type at compile time; a value that matches no
// accepted type falls through to the TypeError at the end. Python's bool is a subclass of int, so
// the numeric branches rule it out explicitly, or True would quietly become 1 in a count or a
// distance.
template <class Field>
Field valueFrom(const ConfigFieldInfo& info, const py::handle& value) {
  if constexpr (std::is_enum_v<Field>) {
    // The enumeration itself, or its number.
    if (py::isinstance<Field>(value)) return py::cast<Field>(value);
    // pybind11's enum objects are not ints, so a plain number needs this second path. It is not
    // compared with the known enumerators here; the constructors and the property setters run
    // validate() on the record afterwards.
    if (py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value)) {
      return static_cast<Field>(py::cast<int>(value));
    }
  } else if constexpr (std::is_same_v<Field, bool>) {
    // A flag also takes an int, by Python's notion of truth: 0 is false, and 1 or 2 is true. A
    // float or a string is refused.
    if (py::isinstance<py::bool_>(value)) return py::cast<bool>(value);
    if (py::isinstance<py::int_>(value)) return py::cast<int>(value) != 0;
  } else if constexpr (std::is_integral_v<Field>) {
    if (py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value)) {
      // The cast throws when the number does not fit Field, for instance -1 for an unsigned field,
      // and does not wrap it around.
      return py::cast<Field>(value);
    }
  } else {
    // An int is welcome in a floating-point field: 5 is stored as 5.0. The test follows Python's
    // subclassing, so a numpy float64, which derives from float, passes too, while a numpy float32
    // does not and raises the TypeError.
    if ((py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) &&
        !py::isinstance<py::bool_>(value)) {
      return py::cast<Field>(value);
    }
  }
  // Names the field and the type received: a string given for motion_model reads
  // "EstimatorOptions.motion_model: wrong type str".
  throw py::type_error(std::string("EstimatorOptions.") + std::string(info.name) + ": wrong type " +
                       std::string(py::str(value.get_type().attr("__name__"))));
}

// Sets one field from a Python value; the options are validated as a whole afterwards.
void setField(EstimatorOptions& options, const std::string& name, const py::handle& value) {
  // The visitor has no early exit, so this flag makes the remaining fields return at once after a
  // match, and afterwards tells an unknown name from a field that was set.
  bool found = false;
  forEachOptionField(options, [&](const ConfigFieldInfo& info, auto& field) {
    if (found || info.name != name) return;
    using Field = std::remove_cvref_t<decltype(field)>;
    // Field is the type of the field being visited, so the matching branch of valueFrom is chosen
    // for each field separately. If the conversion throws, the field keeps its old value.
    field = valueFrom<Field>(info, value);
    found = true;
  });
  // Worded like Python's own message for an unexpected keyword. The property setters also come
  // through here, but their names are taken from the same description and so match.
  if (!found) {
    throw py::type_error("EstimatorOptions() got an unexpected keyword argument '" + name + "'");
  }
}

// The unit sentence is left out for a field without one, so that no empty "Unit: ." appears in the
// help text.
std::string fieldDoc(const ConfigFieldInfo& info) {
  std::string doc = std::string(info.meaning);
  if (!info.unit.empty()) doc += " Unit: " + std::string(info.unit) + ".";
  return doc;
}

}  // namespace

// Options that hold one of these enumerations are turned into Python objects by to_dict, fields,
// __repr__ and the properties, so the types must be registered before any of those is called.
// Registering them ahead of bindOptions also lets the generated signatures show their Python
// names.
void bindEnums(py::module_& m) {
  py::enum_<MotionModel>(m, "MotionModel", "How an odometry step moves the particles.")
      .value("TABLE_FRAME", MotionModel::TableFrame,
             "every particle by the same step in the odometry's frame")
      .value("PARTICLE_FRAME", MotionModel::ParticleFrame,
             "every particle by the step turned into its own heading");
  py::enum_<Injection>(m, "Injection",
                       "When an observed pose re-draws a share of the cloud around it.")
      .value("EVERY_OBSERVATION", Injection::EveryObservation)
      .value("NEVER", Injection::Never)
      .value("ON_DISAGREEMENT", Injection::OnDisagreement,
             "only when the pose disagrees with the cloud (a recovery step)");
  py::enum_<LidarModel>(m, "LidarModel", "What a lidar scan is scored with.")
      .value("OFF", LidarModel::Off, "scans are checked and not scored")
      .value("BEACONS", LidarModel::Beacons, "against the beacon posts of the robot's side")
      .value("WALLS", LidarModel::Walls, "against the table map's walls (a lidar mounted low)")
      .value("BOTH", LidarModel::Both, "against the posts and the walls");
}

// Everything Python sees of the options is generated from the field description: keyword
// arguments, properties, dictionary, listing and repr. A field added to that description therefore
// appears in all of them, provided valueFrom can convert its type.
void bindOptions(py::module_& m) {
  py::class_<EstimatorOptions> options(
      m, "EstimatorOptions",
      "The estimator's options for the filter unit. EstimatorOptions() is the recommended "
      "estimator: use it, changing only the fields your robot needs. "
      "EstimatorOptions.specified() gives exactly the filter LocalizationConfig alone "
      "describes, as velmor.localization.Localization runs it. Keyword arguments set fields "
      "by name over the recommended values; an unknown name raises TypeError and a value out "
      "of range ValueError naming the field.");
  options
      .def(py::init([](const py::kwargs& kwargs) {
        // Starts from the recommended values and applies the keywords over them. Validation waits
        // until all are set, so fields that limit one another can be given in any order.
        EstimatorOptions o;
        for (const auto& [key, value] : kwargs) setField(o, py::cast<std::string>(key), value);
        o.validate();
        return o;
      }))
      .def(py::self == py::self)
      .def_static(
          "specified",
          [](const py::kwargs& kwargs) {
            // The same steps as the constructor, only over the specified() values. A keyword left
            // out therefore keeps its specified value here and its recommended one there.
            EstimatorOptions o = EstimatorOptions::specified();
            for (const auto& [key, value] : kwargs) setField(o, py::cast<std::string>(key), value);
            o.validate();
            return o;
          },
          "Every option off: the filter LocalizationConfig alone describes, bit for bit the one "
          "velmor.localization.Localization runs. Keyword arguments change fields over it, to "
          "turn options on one at a time: EstimatorOptions.specified(motion_model=1).")
      .def(
          "to_dict",
          [](const EstimatorOptions& o) {
            // A Python dict keeps insertion order, which is how the record's order survives.
            // Enumerations stay enum objects and flags stay bools, types that setField accepts, so
            // the result can be passed back as keyword arguments.
            py::dict out;
            forEachOptionField(o, [&](const ConfigFieldInfo& info, const auto& field) {
              out[py::str(std::string(info.name))] = py::cast(field);
            });
            return out;
          },
          "Every field by name, in the record's order.")
      .def_static(
          "fields",
          [] {
            py::list out;
            const EstimatorOptions defaults;
            const EstimatorOptions specified = EstimatorOptions::specified();
            // The group visit below walks the recommended record alone, so the specified values
            // are gathered beforehand in one flat list, as Python objects because their C++ types
            // differ.
            std::vector<py::object> offValues;
            forEachOptionField(specified, [&](const ConfigFieldInfo&, const auto& field) {
              offValues.push_back(py::cast(field));
            });
            // Counts across the groups and is not reset between them: if the first group had four
            // fields, the second would begin at offValues[4]. The pairing holds only while
            // forEachOptionGroup reaches the fields in the same order as forEachOptionField.
            std::size_t index = 0;
            forEachOptionGroup(defaults, [&](std::string_view group, const auto& fields) {
              std::remove_cvref_t<decltype(fields)>::forEachField(
                  fields, [&](const ConfigFieldInfo& info, const auto& field) {
                    py::dict d;
                    d["name"] = std::string(info.name);
                    d["group"] = std::string(group);
                    d["unit"] = std::string(info.unit);
                    d["integer"] = info.integer;
                    d["low"] = info.low;
                    d["high"] = info.high;
                    d["default"] = py::cast(field);
                    // Must advance exactly once for each field, or every later entry would show
                    // another field's specified value.
                    d["specified"] = offValues[index++];
                    d["meaning"] = std::string(info.meaning);
                    out.append(d);
                  });
            });
            return out;
          },
          "The fields' descriptions: name, group (the options group it belongs to), unit, "
          "integer, low, high, default (the recommended value), specified (the value of "
          "EstimatorOptions.specified()) and meaning.")
      .def("__repr__", [](const EstimatorOptions& o) {
        std::string text = "EstimatorOptions(";
        bool first = true;
        forEachOptionField(o, [&](const ConfigFieldInfo& info, const auto& field) {
          text += (first ? "" : ", ") + std::string(info.name) + "=" +
                  std::string(py::repr(py::cast(field)));
          // Cleared after the first field, so the separator goes in front of each later one and
          // none trails at the end.
          first = false;
        });
        return text + ")";
      });

  // One property per field, from the description.
  EstimatorOptions probe;
  // The probe serves only to measure where each field lies; its values are never read. It is gone
  // when this function returns, so the accessors must capture the offset by value and no reference
  // to the probe or its fields.
  forEachOptionField(probe, [&](const ConfigFieldInfo& info, auto& field) {
    using Field = std::remove_cvref_t<decltype(field)>;
    // Both addresses are taken as char pointers, so the difference is in bytes, the unit fieldAt
    // adds.
    const std::ptrdiff_t offset =
        reinterpret_cast<const char*>(&field) - reinterpret_cast<const char*>(&probe);
    const std::string name(info.name);
    options.def_property(
        name.c_str(), [offset](EstimatorOptions& o) { return fieldAt<Field>(o, offset); },
        [name](EstimatorOptions& o, const py::object& value) {
          // The change is made and checked on a copy, so a value of the wrong type or out of range
          // leaves the caller's options as they were. The whole record is checked at each
          // assignment: two fields that limit each other must be changed in an order that is valid
          // at every step, or together through the constructor.
          EstimatorOptions changed = o;
          setField(changed, name, value);
          changed.validate();
          o = changed;
        },
        fieldDoc(info).c_str());
  });
}

// The float is widened to double before printing, so the text shows the value really stored: a
// field set to 0.1 prints as 0.10000000149011612. Reading that text back and narrowing it gives
// the same float.
std::string floatText(float v) {
  return std::string(py::repr(py::float_(static_cast<double>(v))));
}

// The sensor's default is a plain tuple, so registering this class does not need SensorOffset to
// be known to Python yet; reading the sensor property does. The other non-trivial defaults come
// from a default RangeReading, which keeps them equal to the C++ ones.
void bindRangeReading(py::module_& m) {
  py::class_<RangeReading>(
      m, "RangeReading",
      "One reading of a distance (time-of-flight) sensor: sensor, its mounting offset in cm "
      "(a SensorOffset or a (forward_cm, strafe_cm) tuple); direction_rad, where it looks, "
      "counterclockwise from the robot's heading; half_angle_rad, half its cone's opening, in "
      "(0, pi/2]; echo, False when it heard no echo within max_range_cm (distance_cm is then "
      "not used); distance_cm, what it measured; its deviation sigma_cm + sigma_share * "
      "distance; max_range_cm, the farthest it measures. The constructor raises ValueError "
      "naming the first bad value; the fields may be changed later, and observe() checks them "
      "again.")
      .def(py::init([](const py::object& sensor, float direction, float halfAngle, bool echo,
                       float distance, float sigma, float sigmaShare, float maxRange) {
             RangeReading r;
             r.sensor = sensorOffsetFromObject(sensor);
             r.direction_rad = direction;
             r.half_angle_rad = halfAngle;
             r.echo = echo;
             r.distance_cm = distance;
             r.sigma_cm = sigma;
             r.sigma_share = sigmaShare;
             r.max_range_cm = maxRange;
             // The validator takes a span, so the single reading is passed as a span of one.
             validateRangeReadings(std::span(&r, 1));
             return r;
           }),
           py::arg("sensor") = py::make_tuple(0.0f, 0.0f), py::arg("direction_rad") = 0.0f,
           py::arg("half_angle_rad") = RangeReading{}.half_angle_rad, py::arg("echo") = true,
           py::arg("distance_cm") = 0.0f, py::arg("sigma_cm") = RangeReading{}.sigma_cm,
           py::arg("sigma_share") = RangeReading{}.sigma_share,
           py::arg("max_range_cm") = RangeReading{}.max_range_cm)
      .def_property(
          "sensor", [](const RangeReading& r) { return r.sensor; },
          [](RangeReading& r, const py::object& sensor) {
            // Takes the same forms as the constructor. The getter returns a copy, so editing the
            // offset it gave does not reach the reading; a new offset has to be assigned whole.
            r.sensor = sensorOffsetFromObject(sensor);
          })
      .def_readwrite("direction_rad", &RangeReading::direction_rad)
      .def_readwrite("half_angle_rad", &RangeReading::half_angle_rad)
      .def_readwrite("echo", &RangeReading::echo)
      .def_readwrite("distance_cm", &RangeReading::distance_cm)
      .def_readwrite("sigma_cm", &RangeReading::sigma_cm)
      .def_readwrite("sigma_share", &RangeReading::sigma_share)
      .def_readwrite("max_range_cm", &RangeReading::max_range_cm)
      .def(py::self == py::self)
      .def(py::self != py::self)
      .def("__repr__", [](const RangeReading& r) {
        return "RangeReading(sensor=(" + floatText(r.sensor.forward_cm) + ", " +
               floatText(r.sensor.strafe_cm) + "), direction_rad=" + floatText(r.direction_rad) +
               ", half_angle_rad=" + floatText(r.half_angle_rad) +
               ", echo=" + (r.echo ? "True" : "False") +
               ", distance_cm=" + floatText(r.distance_cm) + ", sigma_cm=" + floatText(r.sigma_cm) +
               ", sigma_share=" + floatText(r.sigma_share) +
               ", max_range_cm=" + floatText(r.max_range_cm) + ")";
      });
}

// Has no constructor and no setters: Python can only read a report that C++ code made.
void bindUncertainty(py::module_& m) {
  py::class_<Uncertainty>(m, "Uncertainty",
                          "How sure the estimate is: the cloud's weighted covariance (x, y in "
                          "metres, heading in radians about the circular mean), its effective "
                          "sample size and its particle count.")
      .def_property_readonly(
          "covariance",
          [](const Uncertainty& u) {
            // Each access fills a fresh array, so Python may change the result without touching
            // the report. Copying by row and column index makes the outcome independent of how the
            // matrix is laid out in memory.
            py::array_t<double> out({py::ssize_t{3}, py::ssize_t{3}});
            auto view = out.mutable_unchecked<2>();
            for (py::ssize_t r = 0; r < 3; ++r) {
              for (py::ssize_t c = 0; c < 3; ++c) view(r, c) = u.covariance(r, c);
            }
            return out;
          },
          "A new float64 array of shape (3, 3): x, y, heading.")
      .def_readonly("effective_sample_size", &Uncertainty::effective_sample_size)
      .def_readonly("particle_count", &Uncertainty::particle_count)
      .def("__repr__", [](const Uncertainty& u) {
        // Prints standard deviations, the square roots of the diagonal, since they are in metres
        // and radians: a variance of 0.0004 in x appears as sd_x=0.020000. The covariances between
        // axes are not shown.
        return "Uncertainty(sd_x=" + std::to_string(std::sqrt(u.covariance(0, 0))) +
               ", sd_y=" + std::to_string(std::sqrt(u.covariance(1, 1))) +
               ", sd_heading=" + std::to_string(std::sqrt(u.covariance(2, 2))) +
               ", effective_sample_size=" + std::to_string(u.effective_sample_size) +
               ", particle_count=" + std::to_string(u.particle_count) + ")";
      });
}

}  // namespace libdrom::localization::python
