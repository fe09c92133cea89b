// velmor.filter: the particle filter as a unit that Python drives step by step, with the tick
// rules of the service and the angle wrapping they use.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bind_lidar.hpp"
#include "bind_options.hpp"
#include "bind_recovery.hpp"
#include "conversions.hpp"
#include "libdrom/localization/config_fields.hpp"
#include "libdrom/localization/particle_filter.hpp"
#include "libdrom/localization/recorder.hpp"
#include "libdrom/localization/tick_rules.hpp"

namespace py = pybind11;

namespace libdrom::localization::python {
namespace {

// One pass over the cloud per array: numpy gets a fresh array, never a view into storage that
// the next step may reallocate.
template <typename T, typename Field>
py::array_t<T> column(const ParticleFilter& filter, Field field) {
  // field is called once per particle in cloud order, and an empty cloud gives an array of length
  // 0.
  const auto cloud = filter.particles();
  py::array_t<T> out(static_cast<py::ssize_t>(cloud.size()));
  // A freshly made one-dimensional array is contiguous and writable, so one raw pointer serves the
  // whole loop without a check per element.
  T* data = out.mutable_data();
  for (std::size_t i = 0; i < cloud.size(); ++i) data[i] = field(cloud[i]);
  return out;
}

// Writes the coordinates as one interleaved block. It does not use column() because each particle
// fills two elements, not one.
py::array_t<float> positions(const ParticleFilter& filter) {
  const auto cloud = filter.particles();
  py::array_t<float> out({static_cast<py::ssize_t>(cloud.size()), py::ssize_t{2}});
  float* data = out.mutable_data();
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    // The array is in row-major order, so row i starts at element 2 * i. Particle 3, for example,
    // goes to data[6] and data[7], which Python reads as positions[3, 0] and positions[3, 1].
    data[2 * i] = cloud[i].pose.position.x;
    data[2 * i + 1] = cloud[i].pose.position.y;
  }
  return out;
}

// A recorder may wait for its writer (wait_when_full): never with the GIL held.
template <typename Step>
auto withRecorder(LocalizationRecorder* recorder, Step&& step) {
  // Without a recorder there is no writer to wait for, so the step runs with the GIL kept. The
  // step runs either way; a step that itself uses the recorder has to be guarded by its caller.
  if (recorder == nullptr) return step();
  // Held until the step's result is built, and undone on an exception too. A step passed here must
  // therefore not create, read or convert Python objects; callers do that before or after.
  const py::gil_scoped_release release;
  return step();
}

// Registers the type that the recorder arguments of ParticleFilter and OdometryTracker are
// declared with. It has no constructor, and None arrives in those methods as a null pointer.
void bindRecorderInterface(py::module_& m) {
  // pybind11 requires a derived class to use the same kind of holder as its base, so a recorder
  // class bound on top of this one must be held by shared_ptr as well.
  py::class_<LocalizationRecorder, std::shared_ptr<LocalizationRecorder>>(
      m, "LocalizationRecorder",
      "What OdometryTracker.apply() and observe() report each applied step to: the base of "
      "velmor.record.Recorder. Not constructed from Python.");
}

// Publishes the field descriptions as module constants: CONFIG_FIELDS and OPTION_FIELDS are tuples
// of ConfigField, while OPTION_GROUPS maps a group name to a tuple of field names. The class has
// to be registered first, since filling the tuples converts ConfigFieldInfo values to it.
void bindConfigFields(py::module_& m) {
  py::class_<ConfigFieldInfo>(m, "ConfigField",
                              "One LocalizationConfig field as files and tools describe it.")
      .def_property_readonly("name", [](const ConfigFieldInfo& f) { return std::string(f.name); })
      .def_property_readonly(
          "unit", [](const ConfigFieldInfo& f) { return std::string(f.unit); },
          "\"\" for counts, ratios and seeds.")
      .def_readonly("integer", &ConfigFieldInfo::integer, "An integer field (else a float).")
      .def_readonly("low", &ConfigFieldInfo::low, "Lowest value loaders and tools accept.")
      .def_readonly("high", &ConfigFieldInfo::high, "Highest value loaders and tools accept.")
      .def_property_readonly(
          "meaning", [](const ConfigFieldInfo& f) { return std::string(f.meaning); },
          "What it does, which way to turn it, and what the service does out of range.")
      .def("__repr__",
           [](const ConfigFieldInfo& f) { return "<ConfigField " + std::string(f.name) + ">"; });
  const auto infos = configFieldInfos();
  // Created at full length with empty slots, so the loop below has to fill every index. It does,
  // as both use infos, and the order of infos is kept.
  py::tuple fields(infos.size());
  std::size_t i = 0;
  // Casting an lvalue makes pybind11 copy it, so the Python objects do not refer to the C++ table.
  for (const ConfigFieldInfo& info : infos) fields[i++] = py::cast(info);
  m.attr("CONFIG_FIELDS") = fields;
  py::list options;
  // Exists only to give the two visitors an object to walk; the field values they pass are
  // ignored, so the constants describe fields and not defaults.
  const EstimatorOptions defaults;
  // The visitor does not tell the number of fields beforehand, so they are gathered in a list and
  // frozen into a tuple afterwards.
  forEachOptionField(defaults,
                     [&](const ConfigFieldInfo& info, const auto&) { options.append(info); });
  m.attr("OPTION_FIELDS") = py::tuple(options);
  py::dict groups;
  // The visitor hands over each group as an object of its own type, hence the generic lambda.
  forEachOptionGroup(defaults, [&](std::string_view group, const auto& fields) {
    py::list names;
    // forEachField is a static member of the group's type. decltype(fields) is a const reference,
    // which has to be stripped before a member can be named through it.
    std::remove_cvref_t<decltype(fields)>::forEachField(
        fields,
        [&](const ConfigFieldInfo& info, const auto&) { names.append(std::string(info.name)); });
    // Holds plain strings, unlike OPTION_FIELDS; to get from a group to the descriptions, match
    // them against ConfigField.name.
    groups[py::str(std::string(group))] = py::tuple(names);
  });
  m.attr("OPTION_GROUPS") = groups;
}

void bindStepKind(py::module_& m) {
  // The values are not exported to the module, so Python reaches them as StepKind.SEED and not as
  // filter.SEED.
  py::enum_<OdometryStepKind>(m, "StepKind", "What the tick rules make of one odometry reading.")
      .value("SEED", OdometryStepKind::Seed, "first reading: the cloud is seeded there")
      .value("RESET", OdometryStepKind::Reset, "the source restarted from zero: re-anchor only")
      .value("JUMP", OdometryStepKind::Jump, "more than 0.5 m from the anchor: re-anchor only")
      .value("MOTION", OdometryStepKind::Motion, "the cloud moves by the delta");

  m.def(
      "classify_odometry_reading",
      [](bool initialized, const Pose& anchor, const Pose& reading) {
        // Pure query: it takes the anchor as an argument and moves neither a cloud nor a tracker.
        // By the 0.5 m rule above, with an anchor at x = 1.0, a reading at x = 1.2 is MOTION and
        // one at x = 1.6 is a JUMP with a zero delta.
        const OdometryStep step = classifyOdometryReading(initialized, anchor, reading);
        return std::tuple{step.kind, step.delta};
      },
      py::arg("initialized"), py::arg("anchor"), py::arg("reading"),
      "Classifies a reading against the anchor; returns (StepKind, delta). The delta is the zero "
      "pose unless the kind is MOTION.");
  // The interval is half open, so pi itself comes back as -pi. An angle of 3.5 becomes 3.5 - 2 pi,
  // about -2.783.
  m.def("wrap_angle", &wrapAngle, py::arg("angle"),
        "Wraps an angle into [-pi, pi) in double precision.");
}

// Binds the filter for single-stepping. Calls go straight to the object on the caller's thread,
// and the GIL is released only while a recorder is told about new beacons. Choices made by leaving
// an argument out, such as spread or time_ns, are mapped here to different C++ overloads.
void bindParticleFilter(py::module_& m) {
  py::class_<ParticleFilter>(m, "ParticleFilter",
                             "The particle filter without thread, lock or odometry source: seed "
                             "it, move it by odometry steps, fold observations in, read the "
                             "estimate and the cloud. The same seed and calls repeat bit for bit.")
      .def(py::init([](const LocalizationConfig& config, std::optional<map::WorldMap> tableMap,
                       const std::optional<EstimatorOptions>& options) {
             // None for options becomes a default EstimatorOptions, the recommended estimator and
             // not the plain one. tableMap comes through pybind11's own optional conversion and
             // not through tableMapFromObject, so the name of a shipped table is not looked up
             // here.
             return ParticleFilter(config, std::move(tableMap),
                                   options.value_or(EstimatorOptions{}));
           }),
           py::arg("config") = LocalizationConfig{}, py::arg("table_map") = py::none(),
           py::arg("options") = py::none(),
           "options: velmor.filter.EstimatorOptions (default: EstimatorOptions(), the recommended "
           "estimator; EstimatorOptions.specified() is the filter LocalizationConfig alone "
           "describes). Raises ValueError for options out of range.")
      .def(
          "seed",
          [](ParticleFilter& self, const Pose& pose, const py::object& spread) {
            // spread is taken as a plain object so that lists, tuples and numpy arrays all reach
            // the same converter.
            if (spread.is_none()) {
              self.seed(pose);
            } else {
              // The conversion finishes before seed() is entered, so a spread of the wrong length
              // or type raises while the cloud is still as it was.
              self.seed(pose, sigmaFromObject(spread));
            }
          },
          py::arg("pose"), py::arg("spread") = py::none(),
          "Re-seeds the cloud around pose: tightly (1e-4) without spread, else with the per-axis "
          "deviations (x m, y m, heading rad). The estimate becomes pose.")
      .def(
          "move",
          [](ParticleFilter& self, const Pose& delta, float startHeading,
             std::optional<std::int64_t> timeNs) {
            // Presence decides, not the value: time_ns = 0 is a timed step. Without a time the
            // other overload is called and start_heading is ignored.
            if (timeNs) {
              self.move(delta, startHeading, *timeNs);
            } else {
              self.move(delta);
            }
          },
          py::arg("delta"), py::arg("start_heading") = 0.0f, py::arg("time_ns") = py::none(),
          "Moves the cloud by one odometry step (dx, dy, 0 and the wrapped heading change). "
          "With time_ns, the step starts at the odometry heading start_heading and ends at "
          "time_ns on the odometry's clock, and joins the odometry history; without, the "
          "history is forgotten. Raises ValueError, changing nothing, for time running "
          "backwards.")
      .def("advance_clock", &ParticleFilter::advanceClock, py::arg("time_ns"),
           "Moves the odometry's clock on without motion of the cloud.")
      .def(
          "observe",
          [](ParticleFilter& self, const Observation& observation,
             std::optional<std::int64_t> captureTimeNs, std::vector<RangeReading> ranges,
             std::optional<LidarScan> scan) {
            // Holds its own copy of the observation; the ranges are already this call's own and
            // are moved.
            Measurement measurement{observation, std::move(ranges), captureTimeNs};
            measurement.scan = std::move(scan);
            // Runs with the GIL held throughout, as no recorder takes part in this method. To have
            // an observation recorded, go through OdometryTracker.observe().
            self.observe(measurement);
          },
          py::arg("observation"), py::arg("capture_time_ns") = py::none(),
          py::arg("ranges") = std::vector<RangeReading>{}, py::arg("scan") = py::none(),
          "Folds an observation in; with capture_time_ns (on the odometry's clock), where the "
          "robot was then. ranges, a list of velmor.filter.RangeReading, are scored "
          "alongside against the walls each sensor would see from each particle (then). Raises "
          "ValueError, changing nothing, for a non-finite value it would use, a bad range "
          "reading, or a capture in the future or older than the odometry history. scan, a "
          "LidarScan, is scored against the beacon posts (set_beacons) at its start time, which "
          "is the capture time (a capture_time_ns besides it must equal it); ValueError, "
          "changing nothing, for a bad scan or no posts.")
      .def(
          "set_beacons",
          [](ParticleFilter& self, const map::BeaconMap& beacons, const std::string& side,
             LocalizationRecorder* recorder) {
            // Comes before the recorder is told: if the beacons are refused, the exception leaves
            // the lambda here and nothing is recorded.
            self.setBeacons(beacons, side);
            // The test is needed besides the one in withRecorder, which would still run the step
            // for a null recorder and so dereference it. The recorder gets the filter with the new
            // beacons already in place.
            if (recorder) withRecorder(recorder, [&] { recorder->beaconsSet(self); });
          },
          py::arg("beacons"), py::arg("side"), py::arg("recorder") = nullptr,
          "Scores later lidar scans against the posts of side (a name) of beacons, a "
          "velmor.map.BeaconMap. Raises ValueError, changing nothing, for a side it lacks or a "
          "map for a table of another size than the filter's. recorder (velmor.record.Recorder) "
          "records the change, at its place among the inputs, once made.")
      .def(
          "opponents", [](const ParticleFilter& self) { return self.opponents(); },
          "The round objects the latest scan saw that no post explains, as a list of "
          "LidarOpponent (table cm).")
      .def("uncertainty", &ParticleFilter::uncertainty,
           "The cloud's Uncertainty: covariance, effective sample size, count.")
      .def(
          "recovery_status", [](const ParticleFilter& self) { return self.recoveryStatus(); },
          "The RecoveryStatus: collisions noticed, fit averages, latest event.")
      .def(
          "log_weight",
          [](const ParticleFilter& self, const Pose& pose, const Observation& observation) {
            // Builds a temporary particle for the query. It never joins the cloud, and the filter
            // is const here, so asking changes no weight; the 0.0 is just the temporary's own
            // weight.
            return self.logWeight(Particle{pose, 0.0}, observation);
          },
          py::arg("pose"), py::arg("observation"),
          "The unnormalised log weight a particle at pose gets from the observation.")
      .def(
          "copy", [](const ParticleFilter& self) { return ParticleFilter(self); },
          "A deep copy, generator state included.")
      .def("__copy__", [](const ParticleFilter& self) { return ParticleFilter(self); })
      .def("__deepcopy__",
           [](const ParticleFilter& self, const py::object&) { return ParticleFilter(self); })
      .def("__len__", [](const ParticleFilter& self) { return self.particles().size(); })
      // Reads are copies: a reference would let Python edit the filter's state behind its back
      // (and a later step would rewrite what the caller kept).
      .def_property_readonly(
          "estimate", [](const ParticleFilter& self) { return self.estimate(); },
          "The fused pose, a copy.")
      .def_property_readonly("config", [](const ParticleFilter& self) { return self.config(); })
      .def_property_readonly("options", [](const ParticleFilter& self) { return self.options(); })
      .def_property_readonly("clock", &ParticleFilter::clock,
                             "Time of the latest timed step (ns), None without one.")
      .def_property_readonly("table_map",
                             [](const ParticleFilter& self) { return self.tableMap(); })
      .def_property_readonly("positions", &positions,
                             "Particle x and y, metres: a new float32 array of shape (N, 2).")
      .def_property_readonly(
          "headings",
          [](const ParticleFilter& self) {
            // Uses the same cloud order as positions and weights, so index i means the same
            // particle in all three, provided that no step ran between the reads.
            return column<float>(self, [](const Particle& p) { return p.pose.heading; });
          },
          "Particle headings, radians: a new float32 array of shape (N,).")
      .def_property_readonly(
          "weights",
          [](const ParticleFilter& self) {
            // Read as double, the element type of the array, while headings and positions are
            // float.
            return column<double>(self, [](const Particle& p) { return p.weight; });
          },
          "Particle weights: a new float64 array of shape (N,).");
}

// Binds the service's tick and observe rules around a filter that the caller owns and passes to
// each call. The tracker bound here takes the filter by reference, so apply() and observe() change
// that very object, and an anchor is only meaningful with the filter it was built up with.
void bindOdometryTracker(py::module_& m) {
  py::class_<OdometryTracker>(m, "OdometryTracker",
                              "The odometry anchor of a service and the rules that use it: "
                              "apply() is one tick, observe() one observe() of the service.")
      .def(py::init<>())
      .def(
          "apply",
          [](OdometryTracker& self, ParticleFilter& filter, const Pose& reading,
             std::optional<std::int64_t> timeNs, LocalizationRecorder* recorder,
             const std::optional<odometry::GyroStep>& gyro) -> std::optional<OdometryStepKind> {
            // The arguments were converted before this point, so the step handles only C++ values
            // and may run without the GIL. The timed call passes gyro on; the untimed one has no
            // place for it, so a gyro given without time_ns has no effect.
            const auto step = withRecorder(recorder, [&] {
              return timeNs ? self.apply(filter, reading, *timeNs, recorder, gyro)
                            : self.apply(filter, reading, recorder);
            });
            // An empty result means the reading was skipped, and Python sees None. Callers should
            // test for None and not for truth.
            if (!step) return std::nullopt;
            // Only the kind is handed out; the delta that was applied stays behind.
            // classify_odometry_reading() gives both, if asked with the anchor as it was before
            // this call.
            return step->kind;
          },
          py::arg("filter"), py::arg("reading"), py::arg("time_ns") = py::none(),
          py::arg("recorder") = nullptr, py::arg("gyro") = py::none(),
          "Applies one odometry reading to filter by the tick rules; returns its StepKind, or "
          "None when the reading is not finite and was skipped. With time_ns, the reading's "
          "time on the odometry's clock: the filter keeps the odometry history late "
          "observations need (ValueError, changing nothing, for time running backwards). A "
          "recorder (velmor.record.Recorder) records the step once applied. gyro, the "
          "velmor.hal.GyroStep of a reading from a GyroOdometry (timed steps only), is "
          "evidence for the motion model and the collision detector and is recorded with the "
          "step.")
      .def(
          "observe",
          [](OdometryTracker& self, ParticleFilter& filter, const Observation& observation,
             const std::optional<Pose>& reading, std::optional<std::int64_t> captureTimeNs,
             LocalizationRecorder* recorder, std::vector<RangeReading> ranges,
             std::optional<std::int64_t> readingTimeNs, const py::object& scan) {
            // Filled completely while the GIL is held, since the step below may run without it.
            Measurement measurement{observation, std::move(ranges), captureTimeNs};
            // Bound by velmor.estimator, which imports this module: looked up when called.
            if (!scan.is_none()) {
              // scan is declared as a plain object, so a wrong type is noticed here and not by
              // overload resolution. That lets the error name the argument and the type it got.
              try {
                // Copies the scan out of its Python object, so the step does not depend on the
                // caller leaving it unchanged.
                measurement.scan = scan.cast<LidarScan>();
              } catch (const py::cast_error&) {
                // Raised before the tracker is called, so neither the filter nor the anchor has
                // changed and nothing is recorded.
                throw py::type_error("scan must be a velmor.estimator.LidarScan or None, not " +
                                     std::string(py::str(scan.get_type().attr("__name__"))));
              }
            }
            // The lambda returns a dummy 0 that is dropped here; Python gets None. An exception
            // from the step passes through with the GIL taken back first.
            withRecorder(recorder, [&] {
              // The recorder is handed on, null or not, so that the tracker can place its records
              // among the inputs itself. An empty reading means that no odometry was read during
              // the call.
              self.observe(filter, measurement, reading, recorder, readingTimeNs);
              return 0;
            });
          },
          py::arg("filter"), py::arg("observation"), py::arg("reading") = py::none(),
          py::arg("capture_time_ns") = py::none(), py::arg("recorder") = nullptr,
          py::arg("ranges") = std::vector<RangeReading>{}, py::arg("reading_time_ns") = py::none(),
          py::arg("scan") = py::none(),
          "Folds observation in as the service does (seeding at its pose while not initialised), "
          "then anchors on reading, the odometry read during the call, when given and finite. "
          "With capture_time_ns, folded in where the robot was then (see "
          "ParticleFilter.observe). A recorder records the observation once folded in; a "
          "refused observation (ValueError) changes and records nothing. ranges, a list of "
          "velmor.filter.RangeReading, are scored alongside and recorded with it. With the "
          "fold_pending_motion option (once initialised) reading is first applied as a tick "
          "would, at reading_time_ns (default: the filter's clock), and recorded as one. scan, a "
          "velmor.estimator.LidarScan, rides along: checked (ValueError naming the field, "
          "changing nothing), handed to the filter and recorded with the observation.")
      .def_property_readonly("initialized", &OdometryTracker::initialized)
      .def_property_readonly("anchor", [](const OdometryTracker& self) { return self.anchor(); });
}

}  // namespace
}  // namespace libdrom::localization::python

// Loaded by velmor.estimator, which takes many of its names from here, so this module must not
// import that one at load time: the two imports would form a cycle.
PYBIND11_MODULE(filter, m) {
  using namespace libdrom::localization::python;
  m.doc() = "The particle filter as a unit driven step by step, and the service's tick rules.";
  // Pose, WorldMap and the records come from the sibling modules' shared registry.
  py::module_::import("velmor.foundation");
  py::module_::import("velmor.map");
  // The default LocalizationConfig{} of ParticleFilter is turned into a Python object while
  // bindParticleFilter runs, so its class has to be registered by then.
  py::module_::import("velmor.localization");
  py::module_::import("velmor.hal");  // GyroStep
  bindEnums(m);
  bindOptions(m);
  bindUncertainty(m);
  bindRangeReading(m);
  bindRecovery(m);
  // Keep this ahead of any code that reads CONFIG_FIELDS, OPTION_FIELDS or OPTION_GROUPS from the
  // module; they are set while it runs.
  bindConfigFields(m);
  bindRecorderInterface(m);
  bindStepKind(m);
  bindLidar(m);
  // These two come last because their signatures use the types bound above. pybind11 writes the
  // signature text when a method is defined, and a type not yet registered would show up in help()
  // under its C++ name.
  bindParticleFilter(m);
  bindOdometryTracker(m);
}
