/*
 * Exposes the filter's plain input records to Python through pybind11: surface kinds and
 * measurements, observations and the configuration. Each bind function registers one type on the
 * module it is given and keeps no state of its own. Values flow from Python objects through the
 * shared conversion helpers or pybind11's casters into the C++ fields, and reads mostly build
 * fresh Python values, so a changed value has to be assigned back. The functions can run in
 * another order without breaking calls, but a signature generated before its argument types are
 * registered shows raw C++ names.
 */
#include <pybind11/stl.h>

#include "bindings.hpp"
#include "conversions.hpp"
#include "libdrom/localization/localization.hpp"

namespace py = pybind11;

namespace libdrom::localization::python {

using SurfaceKind = Observation::SurfaceKind;
using SurfaceMeasurement = Observation::SurfaceMeasurement;

// The values are not exported into the module: Python writes SurfaceKind.LINE, and a bare LINE
// does not exist there.
void bindSurfaceKind(py::module_& m) {
  py::enum_<SurfaceKind>(m, "SurfaceKind")
      .value("LINE", SurfaceKind::LINE)
      .value("WALL", SurfaceKind::WALL);
}

// The empty constructor keeps the record's own defaults (LINE, detected, 1 cm). The other repeats
// two of them as literals, so a changed default in the record must be changed here too.
void bindSurfaceMeasurement(py::module_& m) {
  py::class_<SurfaceMeasurement>(
      m, "SurfaceMeasurement",
      "Map-projected boolean sensor observation used as a soft particle likelihood.")
      .def(py::init<>())
      .def(py::init([](SurfaceKind kind, const py::object& sensor, bool detected, double sigmaCm) {
             // Aggregate initialisation: the values must stay in the order in which the record
             // declares its fields.
             return SurfaceMeasurement{kind, sensorOffsetFromObject(sensor), detected, sigmaCm};
           }),
           py::arg("kind"), py::arg("sensor"), py::arg("detected") = true,
           py::arg("sigma_cm") = 1.0)
      // A copy, as every read but Observation.pose: def_readwrite would hand out the enum by
      // reference, so a kind read before an assignment would change with it.
      .def_property(
          "kind", [](const SurfaceMeasurement& s) { return s.kind; },
          [](SurfaceMeasurement& s, SurfaceKind kind) { s.kind = kind; })
      .def_property(
          "sensor",
          [](const SurfaceMeasurement& s) {
            // A new tuple on each read, so its items cannot be assigned. With forward 3 and strafe
            // -1.5 it reads (3.0, -1.5).
            return py::make_tuple(s.sensor.forward_cm, s.sensor.strafe_cm);
          },
          [](SurfaceMeasurement& s, const py::object& sensor) {
            // Replaces both offsets at once, with the constructor's conversion. forward_cm and
            // strafe_cm are read-only, so moving a sensor along one axis means assigning the whole
            // pair.
            s.sensor = sensorOffsetFromObject(sensor);
          })
      .def_property_readonly("forward_cm",
                             [](const SurfaceMeasurement& s) { return s.sensor.forward_cm; })
      .def_property_readonly("strafe_cm",
                             [](const SurfaceMeasurement& s) { return s.sensor.strafe_cm; })
      .def_readwrite("detected", &SurfaceMeasurement::detected)
      .def_readwrite("sigma_cm", &SurfaceMeasurement::sigma_cm);
}

void bindObservation(py::module_& m) {
  // Made once at registration and converted like any caller-supplied value.
  const py::tuple defaultSigma = py::make_tuple(0.001, 0.001, 0.001);
  py::class_<Observation>(m, "Observation",
                          "Soft-snap observation pushed by Resync-Steps.\n\n"
                          "sigma is the per-axis (x, y, theta) measurement standard deviation. "
                          "An axis with infinite sigma is left untouched.")
      .def(py::init<>())
      .def(py::init([](const Pose& pose, const py::object& sigma) {
             // Starts from a default observation, so surface_measurements is empty until it is set
             // through its property.
             Observation observation;
             observation.pose = pose;
             // The default tuple takes this path too. If the conversion throws, no object reaches
             // Python.
             observation.sigma = sigmaFromObject(sigma);
             return observation;
           }),
           "Construct an Observation. ``sigma`` accepts any 3-element sequence (list, tuple, "
           "numpy array). Use ``math.inf`` on an axis to leave it untouched.",
           py::arg("pose"), py::arg("sigma") = defaultSigma)
      .def_readwrite("pose", &Observation::pose)
      .def_property(
          "sigma",
          [](const Observation& o) {
            return py::make_tuple(o.sigma.x(), o.sigma.y(), o.sigma.z());
          },
          [](Observation& o, const py::object& sigma) { o.sigma = sigmaFromObject(sigma); })
      // Reads hand out copies: editing the returned list never changes the observation.
      .def_property(
          "surface_measurements", [](const Observation& o) { return o.surface_measurements; },
          [](Observation& o, std::vector<SurfaceMeasurement> measurements) {
            // The caster has already copied the list's elements into this vector, so moving it
            // costs no second copy, and later edits to the caller's list or its measurements do
            // not show here. To add one, read the list, append, and assign it back. An element of
            // another type fails before this runs and leaves the old list in place.
            o.surface_measurements = std::move(measurements);
          });
}

void bindLocalizationConfig(py::module_& m) {
  using Config = LocalizationConfig;
  // Source of the keyword defaults below, read once at registration, so both constructors agree
  // and a new default in the record carries over. The docstring of tick_period_ms spells out its
  // value and has to be edited by hand.
  const Config defaults;
  py::class_<Config>(m, "LocalizationConfig",
                     "Configuration for the Localization background tick loop and particle filter.")
      .def(py::init<>())
      .def(py::init([](std::int32_t tickPeriodMs, std::int32_t particleCount,
                       double translationNoise, double translationNoisePerM, double headingNoise,
                       double headingNoisePerRad, double injectionRatio, double resampleRatio,
                       std::uint32_t rngSeed) {
             // Positional, in the record's field order. Six neighbouring values are doubles, so
             // swapping two of them still compiles. Values are stored unchecked: particle_count=0
             // stays 0 here.
             return Config{tickPeriodMs,         particleCount, translationNoise,
                           translationNoisePerM, headingNoise,  headingNoisePerRad,
                           injectionRatio,       resampleRatio, rngSeed};
           }),
           py::arg("tick_period_ms") = defaults.tick_period_ms,
           py::arg("particle_count") = defaults.particle_count,
           py::arg("process_translation_noise_m") = defaults.process_translation_noise_m,
           py::arg("process_translation_noise_per_m") = defaults.process_translation_noise_per_m,
           py::arg("process_heading_noise_rad") = defaults.process_heading_noise_rad,
           py::arg("process_heading_noise_per_rad") = defaults.process_heading_noise_per_rad,
           py::arg("observation_injection_ratio") = defaults.observation_injection_ratio,
           py::arg("resample_effective_sample_ratio") = defaults.resample_effective_sample_ratio,
           py::arg("rng_seed") = defaults.rng_seed)
      .def_readwrite("tick_period_ms", &Config::tick_period_ms,
                     "Background tick period in milliseconds (default 10 = 100 Hz).")
      .def_readwrite("particle_count", &Config::particle_count)
      .def_readwrite("process_translation_noise_m", &Config::process_translation_noise_m)
      .def_readwrite("process_translation_noise_per_m", &Config::process_translation_noise_per_m)
      .def_readwrite("process_heading_noise_rad", &Config::process_heading_noise_rad)
      .def_readwrite("process_heading_noise_per_rad", &Config::process_heading_noise_per_rad)
      .def_readwrite("observation_injection_ratio", &Config::observation_injection_ratio)
      .def_readwrite("resample_effective_sample_ratio", &Config::resample_effective_sample_ratio)
      .def_readwrite("rng_seed", &Config::rng_seed);
}

}  // namespace libdrom::localization::python
