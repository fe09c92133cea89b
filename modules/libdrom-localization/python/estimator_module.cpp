// velmor.estimator: the robust estimator for Python robot programs: its options, its
// uncertainty and the live service.

#include <pybind11/numpy.h>
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "bind_lidar.hpp"
#include "bind_lidar_walls.hpp"
#include "conversions.hpp"
#include "libdrom/localization/estimator.hpp"
#include "libdrom/localization/estimator_options.hpp"
#include "libdrom/localization/range_reading.hpp"
#include "service_holder.hpp"

namespace py = pybind11;

namespace libdrom::localization::python {
namespace {

// Makes the live service usable from Python: the constructor turns Python arguments into C++
// values and builds the Estimator, and the methods forward to it. The care here goes into the
// order of locking: a call first copies what it needs out of Python objects while it holds the
// GIL, releases the GIL for the service call, and has it back before the result becomes a Python
// object. Each service built is also put in LiveServices, which the last statement of this
// function sets up for exit. The module body imports the sibling modules first, because the
// default arguments here need their types.
void bindEstimator(py::module_& m) {
  py::class_<Estimator, std::shared_ptr<Estimator>> estimator(
      m, "Estimator",
      "The robust estimator as a live service: the localization service's 100 Hz tick loop "
      "and odometry rules around a filter built with EstimatorOptions, reporting its "
      "uncertainty and taking observations captured earlier. Without options it runs the "
      "recommended estimator; with EstimatorOptions.specified() it gives "
      "velmor.localization.Localization's estimates bit for bit. The constructor starts the "
      "tick loop; stop() or the destructor joins it.");
  estimator
      .def(py::init([](std::shared_ptr<odometry::IOdometry> odometry,
                       const LocalizationConfig& config, const EstimatorOptions& options,
                       const py::object& tableMap) {
             // Needs the GIL: a str is looked up through velmor.tables and loaded with
             // WorldMap.from_file. None gives an empty optional, and an unusable value raises
             // here, before any service or thread exists.
             auto worldMap = tableMapFromObject(tableMap, TableNames::Accepted);
             auto shared = shareWithPythonOwner(std::move(odometry));
             // Declared outside the block so that it outlives the release scope; the GIL is held
             // again for the two statements after it.
             std::shared_ptr<Estimator> service;
             {
               // The constructor starts the tick loop, whose thread may need the GIL to read a
               // Python odometry. If the constructor throws, this object's destructor takes the
               // GIL back during unwinding, before pybind11 turns the exception into a Python one.
               const py::gil_scoped_release release;
               service = std::make_shared<Estimator>(std::move(shared), config, options,
                                                     std::move(worldMap));
             }
             // Must come before the next line, which moves service away and leaves it empty.
             LiveServices<Estimator>::instance().add(service);
             return withGilReleasingDeleter(std::move(service));
           }),
           py::arg("odometry"), py::arg("config") = LocalizationConfig(),
           py::arg("options") = EstimatorOptions(), py::arg("table_map") = py::none())
      // No call may wait for the service lock while holding the GIL: observe() polls the
      // odometry under that lock, and a Python odometry needs the GIL to answer.
      .def(
          "get_pose",
          [](const Estimator& service) {
            // The lambda's result is a value, complete before release goes out of scope; its
            // conversion to a Python object follows with the GIL held.
            const py::gil_scoped_release release;
            return service.getPose();
          },
          "Snapshot of the current world pose. Thread-safe.")
      .def(
          "get_uncertainty",
          [](const Estimator& service) {
            const py::gil_scoped_release release;
            return service.getUncertainty();
          },
          "The estimate's Uncertainty: covariance, effective sample size, particle count.")
      .def(
          "get_recovery_status",
          [](const Estimator& service) {
            const py::gil_scoped_release release;
            return service.getRecoveryStatus();
          },
          "The RecoveryStatus: collisions noticed so far (each also logged at warning level), "
          "the fit averages and the latest CollisionEvent.")
      .def(
          "observe",
          [](Estimator& service, const Observation& observation,
             std::optional<std::int64_t> captureTimeNs, std::vector<RangeReading> ranges,
             std::optional<LidarScan> scan) {
            // Copied with the GIL: other threads may edit the observation.
            Measurement measurement{observation, std::move(ranges), captureTimeNs};
            // The braces above fill the first three members, so the scan is set by name. Moving is
            // fine, as scan is this call's own parameter.
            measurement.scan = std::move(scan);
            // From here on only C++ values owned by this call and the service are touched. A
            // Python thread that edits its observation now no longer affects this measurement.
            const py::gil_scoped_release release;
            service.observe(measurement);
          },
          py::arg("observation"), py::arg("capture_time_ns") = py::none(),
          py::arg("ranges") = std::vector<RangeReading>{}, py::arg("scan") = py::none(),
          "Folds an observation in. With capture_time_ns (time.monotonic_ns() when it was "
          "captured) it is folded in where the robot was then. ranges, a list of RangeReading, "
          "are scored alongside against the walls each sensor would see, and recorded with it. "
          "Raises ValueError, changing nothing, for a bad value or a capture in the future or "
          "older than the history. scan, a LidarScan, is scored against the beacon posts "
          "(set_beacons), captured when it starts (capture_time_ns, when given, must be its "
          "start_time_ns).")
      .def(
          "set_beacons",
          [](Estimator& service, const map::BeaconMap& beacons, const std::string& side) {
            const py::gil_scoped_release release;
            service.setBeacons(beacons, side);
          },
          py::arg("beacons"), py::arg("side"),
          "Scores later lidar scans against the posts of side of beacons (a "
          "velmor.map.BeaconMap). Raises ValueError, changing nothing, for a side it lacks or a "
          "map for a table of another size.")
      .def(
          "get_opponents",
          [](const Estimator& service) {
            // Only the C++ result is produced without the GIL; the list and its LidarOpponent
            // objects are made after the lambda returns.
            const py::gil_scoped_release release;
            return service.getOpponents();
          },
          "The round objects the latest lidar scan saw that no beacon post explains, as a list "
          "of LidarOpponent (table cm, time_ns, point_count).")
      .def_static("now_ns", &Estimator::now,
                  "The odometry's clock in nanoseconds: the same clock as time.monotonic_ns().")
      .def(
          "tick_stats",
          [](const Estimator& service) {
            // One local snapshot, so the five counters in the dict come from the same call. The
            // dict is new each time, and editing it does not reach the service.
            const TickStats stats = service.tickStats();
            py::dict out;
            out["passes"] = stats.passes;
            out["failed"] = stats.failed;
            out["missed"] = stats.missed;
            out["skipped"] = stats.skipped;
            out["idle"] = stats.idle;
            return out;
          },
          "How the tick loop has kept its pace, as a dict: passes (tick passes run), failed "
          "(passes that raised, logged), missed (tick deadlines skipped because a pass overran "
          "its period: a slow or hung odometry source, or a cloud too large for the period), "
          "skipped (odometry readings that were not finite, left out), idle (passes without an "
          "odometry source: Estimator(None) moves only by observations).")
      .def_property_readonly("options", &Estimator::options)
      .def_property_readonly("config", &Estimator::config)
      .def("start", &Estimator::start, "Idempotent. The constructor already calls this.",
           py::call_guard<py::gil_scoped_release>())
      .def("stop", &Estimator::stop,
           "Idempotent. Joins the worker thread. The destructor also calls this.",
           py::call_guard<py::gil_scoped_release>());
  defWaitForTicks(estimator);

  // Works on the same instance() that the constructor binding adds to, and runs once, when the
  // module is initialised. A tick thread still asking a Python odometry for readings during
  // interpreter shutdown would want a GIL it can no longer take.
  LiveServices<Estimator>::stopAllAtExit();
}

}  // namespace
}  // namespace libdrom::localization::python

// The name must stay equal to the last part of the import path, velmor.estimator, since Python
// derives the extension's init symbol from it.
PYBIND11_MODULE(estimator, m) {
  using namespace libdrom::localization::python;
  m.doc() = "The robust estimator: its options, its uncertainty and the live service.";
  // Pose, IOdometry, WorldMap and the records come from the sibling modules' shared registry.
  py::module_::import("velmor.foundation");
  py::module_::import("velmor.hal");
  py::module_::import("velmor.map");
  // Has to precede bindEstimator: pybind11 converts the default LocalizationConfig() to a Python
  // object while the method is being defined, and an unregistered type would make the import fail.
  py::module_::import("velmor.localization");
  // The options, readings and reports the filter unit takes and gives are bound with it.
  const py::module_ filter = py::module_::import("velmor.filter");
  // Copies references instead of binding again, so velmor.estimator.RangeReading and
  // velmor.filter.RangeReading are one class and instances work with both. A name that
  // velmor.filter lacks raises AttributeError and fails this import, so a rename there has to be
  // repeated here.
  for (const char* name : {"MotionModel", "Injection", "EstimatorOptions", "Uncertainty",
                           "RangeReading", "CollisionEvent", "RecoveryStatus", "inverse_normal_cdf",
                           "kld_particle_count", "LidarModel"}) {
    m.attr(name) = filter.attr(name);
  }
  for (const char* name : kLidarNames) m.attr(name) = filter.attr(name);
  bindLidarWalls(m);
  // Runs after the imports for the sake of the EstimatorOptions() default and of the signature
  // text, which pybind11 writes at definition time from the types registered by then.
  bindEstimator(m);
}
