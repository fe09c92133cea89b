// The collision records and the KLD arithmetic as Python sees them: read-only copies.

#include "bind_recovery.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "libdrom/localization/recovery/adaptive_count.hpp"
#include "libdrom/localization/recovery/collision_detector.hpp"

namespace py = pybind11;

namespace libdrom::localization::python {

// Neither record gets a constructor or a writable field, so Python can only receive those that C++
// code made. The event's estimate has a type that is not registered here; reading it needs that
// type's own binding.
void bindRecovery(py::module_& m) {
  py::class_<CollisionEvent> event(
      m, "CollisionEvent",
      "One collision the filter noticed (EstimatorOptions.detect_collisions) and the particles "
      "it re-drew.");
  // Passing the event class as the scope makes this CollisionEvent.Cause in Python, which is why
  // the class object has to exist first. The values are reached through Cause and are not copied
  // into CollisionEvent itself.
  py::enum_<CollisionEvent::Cause>(event, "Cause", "What gave the collision away.")
      .value("FIT_DROP", CollisionEvent::Cause::FitDrop,
             "the short-term fit fell below fit_drop_ratio of the long-term one")
      .value("UNEXPLAINED_READING", CollisionEvent::Cause::UnexplainedReading,
             "a reading that is on, which no particle explains")
      .value("TURN_DISAGREEMENT", CollisionEvent::Cause::TurnDisagreement,
             "the wheels' and the gyro's turns disagreed (a slip or a shove)");
  // The fields follow the enumeration so that the signature generated for cause can show its
  // Python name.
  event.def_readonly("time_ns", &CollisionEvent::time_ns, "The odometry clock when noticed.")
      .def_readonly("cause", &CollisionEvent::cause)
      .def_readonly("short_fit", &CollisionEvent::short_fit)
      .def_readonly("long_fit", &CollisionEvent::long_fit)
      .def_readonly("since_good_fit_s", &CollisionEvent::since_good_fit_s)
      .def_readonly("estimate", &CollisionEvent::estimate,
                    "The estimate the particles were re-drawn around.")
      .def_readonly("radius_m", &CollisionEvent::radius_m)
      .def_readonly("heading_rad", &CollisionEvent::heading_rad)
      .def_readonly("redrawn", &CollisionEvent::redrawn)
      .def_readonly("particle_count", &CollisionEvent::particle_count)
      .def("__repr__", [](const CollisionEvent& e) {
        // The cause names are spelled out again here and must match those registered above. The
        // last one is the fallback for whatever is neither of the first two, so a new cause needs
        // a branch of its own or it would print as TURN_DISAGREEMENT.
        return "CollisionEvent(time_ns=" + std::to_string(e.time_ns) + ", cause=" +
               (e.cause == CollisionEvent::Cause::FitDrop              ? "FIT_DROP"
                : e.cause == CollisionEvent::Cause::UnexplainedReading ? "UNEXPLAINED_READING"
                                                                       : "TURN_DISAGREEMENT") +
               ", redrawn=" + std::to_string(e.redrawn) +
               ", particle_count=" + std::to_string(e.particle_count) + ")";
      });
  py::class_<RecoveryStatus>(m, "RecoveryStatus",
                             "Collisions noticed so far, the fit's short- and long-term "
                             "averages (1: every particle explains every reading), and the "
                             "latest collision.")
      .def_readonly("detections", &RecoveryStatus::detections)
      .def_readonly("short_fit", &RecoveryStatus::short_fit)
      .def_readonly("long_fit", &RecoveryStatus::long_fit)
      .def_property_readonly(
          "last",
          [](const RecoveryStatus& s) -> std::optional<CollisionEvent> {
            // The flag decides, not the contents of last, which mean nothing until a collision has
            // been recorded. pybind11/stl.h turns the empty optional into None and a filled one
            // into a CollisionEvent holding its own copy.
            if (!s.has_last) return std::nullopt;
            return s.last;
          },
          "The latest CollisionEvent, None before the first.")
      .def("__repr__", [](const RecoveryStatus& s) {
        return "RecoveryStatus(detections=" + std::to_string(s.detections) +
               ", short_fit=" + std::to_string(s.short_fit) +
               ", long_fit=" + std::to_string(s.long_fit) + ")";
      });
  // Bound directly, with no check added here: the ValueError is pybind11's translation of the C++
  // exception. As a check on the scale, p = 0.5 gives 0 and p = 0.975 gives about 1.96.
  m.def("inverse_normal_cdf", &inverseNormalCdf, py::arg("p"),
        "The standard normal quantile of p in (0, 1), the same bits on every machine. Raises "
        "ValueError outside (0, 1).");
  // Python passes the arguments in this order or by name. Since error and quantile are both plain
  // numbers, a swapped pair would not be caught by the conversion.
  m.def("kld_particle_count", &kldParticleCount, py::arg("bins"), py::arg("error"),
        py::arg("quantile"),
        "KLD sampling's particle count for a cloud occupying bins bins (see "
        "EstimatorOptions.kld_error and kld_quantile).");
}

}  // namespace libdrom::localization::python
