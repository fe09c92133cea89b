// velmor.hal's gyro: the yaw source, its calibration and GyroOdometry, wheels for distance and
// the gyro for heading.

#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "libdrom/odometry/gyro_odometry.hpp"

namespace py = pybind11;
using libdrom::odometry::GyroCalibration;
using libdrom::odometry::GyroCounters;
using libdrom::odometry::GyroKind;
using libdrom::odometry::GyroOdometry;
using libdrom::odometry::GyroOptions;
using libdrom::odometry::GyroOutcome;
using libdrom::odometry::GyroSample;
using libdrom::odometry::GyroStep;
using libdrom::odometry::IGyro;
using libdrom::odometry::IOdometry;
using libdrom::odometry::ManualGyro;

namespace {

// Only the GyroStep repr calls this. It asks Python for the label, so the text matches the names
// given to value() in bindRecords() and there is no second table to keep in step. The caller must
// hold the GIL, since it creates Python objects.
std::string outcomeName(GyroOutcome outcome) {
  // The cast needs GyroOutcome to be registered already. bindRecords() registers the enum before
  // GyroStep, so a step's repr finds it.
  return py::str(py::cast(outcome).attr("name"));
}

// Four lists must agree here: the field order of GyroOptions, the lambda's parameters, its braced
// list and the py::arg names. pybind11 pairs names with parameters by position, so a new field has
// to go in at the same place in each, plus a def_readonly.
void bindOptions(py::module_& m) {
  // Supplies the keyword defaults from the struct's own initialisers, so a default such as
  // max_gap_s = 0.1 is written in the header alone. pybind11 converts each one to a Python object
  // during registration, so this local need not outlive the function.
  const GyroOptions d;
  // The fields are read-only, so changing one setting from Python means building a new object.
  // After kw_only() each argument must be named, because a call with sixteen bare numbers would be
  // easy to get wrong.
  py::class_<GyroOptions>(
      m, "GyroOptions",
      "How GyroOdometry judges its gyro and the two turns. The noise terms set the scale of "
      "GyroStep.disagreement only, never the heading. GyroOdometry refuses values that are not "
      "positive (noise terms and drive_time_constant_s: negative) or not finite with ValueError; "
      "saturation_rad_s may be infinite.")
      .def(py::init([](double saturation_rad_s, double max_rate_rad_s, double max_gap_s,
                       std::uint32_t max_pending_reads, double still_distance_m,
                       double still_turn_rad, double still_time_constant_s,
                       double still_rate_gate_rad_s, double drive_time_constant_s,
                       double drive_gate, double wheel_turn_noise, double wheel_turn_scale_sigma,
                       double gyro_noise_density, double gyro_bias_sigma, double gyro_scale_sigma,
                       double turn_sigma_floor) {
             // Aggregate initialisation goes by position. Fifteen of the sixteen fields are
             // doubles, so swapping two of them, say still_distance_m and still_turn_rad, still
             // compiles and gives each the other's value. The ranges are not checked here but in
             // GyroOdometry's constructor. A negative max_pending_reads does not get this far: it
             // does not convert to an unsigned integer, and pybind11 raises TypeError.
             return GyroOptions{saturation_rad_s,
                                max_rate_rad_s,
                                max_gap_s,
                                max_pending_reads,
                                still_distance_m,
                                still_turn_rad,
                                still_time_constant_s,
                                still_rate_gate_rad_s,
                                drive_time_constant_s,
                                drive_gate,
                                wheel_turn_noise,
                                wheel_turn_scale_sigma,
                                gyro_noise_density,
                                gyro_bias_sigma,
                                gyro_scale_sigma,
                                turn_sigma_floor};
           }),
           py::kw_only(), py::arg("saturation_rad_s") = d.saturation_rad_s,
           py::arg("max_rate_rad_s") = d.max_rate_rad_s, py::arg("max_gap_s") = d.max_gap_s,
           py::arg("max_pending_reads") = d.max_pending_reads,
           py::arg("still_distance_m") = d.still_distance_m,
           py::arg("still_turn_rad") = d.still_turn_rad,
           py::arg("still_time_constant_s") = d.still_time_constant_s,
           py::arg("still_rate_gate_rad_s") = d.still_rate_gate_rad_s,
           py::arg("drive_time_constant_s") = d.drive_time_constant_s,
           py::arg("drive_gate") = d.drive_gate, py::arg("wheel_turn_noise") = d.wheel_turn_noise,
           py::arg("wheel_turn_scale_sigma") = d.wheel_turn_scale_sigma,
           py::arg("gyro_noise_density") = d.gyro_noise_density,
           py::arg("gyro_bias_sigma") = d.gyro_bias_sigma,
           py::arg("gyro_scale_sigma") = d.gyro_scale_sigma,
           py::arg("turn_sigma_floor") = d.turn_sigma_floor)
      .def_readonly("saturation_rad_s", &GyroOptions::saturation_rad_s,
                    "rad/s: a rate at or above it is the sensor at its range.")
      .def_readonly("max_rate_rad_s", &GyroOptions::max_rate_rad_s,
                    "rad/s: a rate above it is a glitch, a jump.")
      .def_readonly("max_gap_s", &GyroOptions::max_gap_s,
                    "s: a longer interval between samples is a silent gyro.")
      .def_readonly("max_pending_reads", &GyroOptions::max_pending_reads,
                    "Reads in a row without a new sample before the gyro counts as silent.")
      .def_readonly("still_distance_m", &GyroOptions::still_distance_m,
                    "m per interval: wheels that move less stand still.")
      .def_readonly("still_turn_rad", &GyroOptions::still_turn_rad,
                    "rad per interval: wheels that turn less stand still.")
      .def_readonly("still_time_constant_s", &GyroOptions::still_time_constant_s,
                    "s: the standstill bias is a mean over this long, then tracked with it.")
      .def_readonly("still_rate_gate_rad_s", &GyroOptions::still_rate_gate_rad_s,
                    "rad/s: a still interval this far from the bias is a shove, left out.")
      .def_readonly("drive_time_constant_s", &GyroOptions::drive_time_constant_s,
                    "s: bias tracking while driving against the wheels' turn; 0: off.")
      .def_readonly("drive_gate", &GyroOptions::drive_gate,
                    "A driving interval whose disagreement exceeds this in magnitude is left out "
                    "of the bias.")
      .def_readonly("wheel_turn_noise", &GyroOptions::wheel_turn_noise,
                    "rad per sqrt(m) driven (a radian turned counts as 0.1 m).")
      .def_readonly("wheel_turn_scale_sigma", &GyroOptions::wheel_turn_scale_sigma,
                    "Share of the wheels' turn: their turn-scale uncertainty.")
      .def_readonly("gyro_noise_density", &GyroOptions::gyro_noise_density,
                    "rad per sqrt(s): the gyro's angle random walk.")
      .def_readonly("gyro_bias_sigma", &GyroOptions::gyro_bias_sigma,
                    "rad/s: what is left of the bias after calibration.")
      .def_readonly("gyro_scale_sigma", &GyroOptions::gyro_scale_sigma,
                    "Share of the gyro's turn: its scale uncertainty.")
      .def_readonly("turn_sigma_floor", &GyroOptions::turn_sigma_floor,
                    "rad added to both, so that a still robot's disagreement stays finite.")
      .def(py::self == py::self);
}

// Registers what GyroOdometry hands back. GyroStep and GyroCounters get no constructor, so Python
// can read and compare them but receives them only from C++.
void bindRecords(py::module_& m) {
  // The members are not exported to the module, so Python writes GyroOutcome.FUSED. A new
  // enumerator needs its own value() here, or outcomeName() has no name to show for it.
  py::enum_<GyroOutcome>(m, "GyroOutcome",
                         "What one GyroOdometry reading made of the gyro. Only FUSED turned the "
                         "heading by the gyro; every other outcome turned it by the wheels.")
      .value("FUSED", GyroOutcome::FUSED, "the calibrated gyro's turn")
      .value("PENDING", GyroOutcome::PENDING,
             "no new sample yet: the wheels' turn until the next one replaces it")
      .value("ANCHORED", GyroOutcome::ANCHORED, "the sample starts a new gyro interval")
      .value("SATURATED", GyroOutcome::SATURATED, "the gyro was at its range")
      .value("SILENT", GyroOutcome::SILENT, "no sample for too long, a gap, or a failed read")
      .value("NOT_FINITE", GyroOutcome::NOT_FINITE, "a NaN or infinite time or value")
      .value("JUMP", GyroOutcome::JUMP, "a rate no robot turns at, or time running backwards");

  // The sign of disagreement tells which source turned further counterclockwise. With wheel_turn
  // 0.012, gyro_turn 0.010 and sigma 0.001 it is +2: the wheels report 0.002 rad more than the
  // gyro, two standard deviations. fused is worked out from outcome on each access, not stored.
  py::class_<GyroStep>(m, "GyroStep",
                       "The record of one GyroOdometry reading: the two turns and how far they "
                       "disagree in their noise, for a motion model to widen a step by.")
      .def_readonly("outcome", &GyroStep::outcome)
      .def_readonly("interval_s", &GyroStep::interval_s,
                    "s: the gyro interval the step closed (FUSED), else 0.")
      .def_readonly("wheel_turn", &GyroStep::wheel_turn,
                    "rad: the wheels' turn over the interval (FUSED) or this reading.")
      .def_readonly("gyro_turn", &GyroStep::gyro_turn,
                    "rad: the calibrated gyro's turn over the interval; 0 unless FUSED.")
      .def_readonly("sigma", &GyroStep::sigma,
                    "rad: standard deviation of wheel_turn - gyro_turn under the options' noise.")
      .def_readonly("disagreement", &GyroStep::disagreement,
                    "(wheel_turn - gyro_turn) / sigma; 0 unless FUSED.")
      .def_readonly("bias_rad_s", &GyroStep::bias_rad_s, "rad/s: the bias estimate after it.")
      .def_readonly("standing_still", &GyroStep::standing_still,
                    "The wheels stood still over the interval.")
      .def_property_readonly("fused", &GyroStep::fused)
      .def(py::self == py::self)
      .def("__repr__", [](const GyroStep& s) {
        std::ostringstream out;
        // Seventeen significant digits identify a double exactly, so two steps that differ in the
        // last bit also print differently. The price is that 0.1 shows as 0.10000000000000001.
        out.precision(17);
        // The outcome appears as its bare name, as in outcome=FUSED. The flag is spelled out
        // because a C++ stream would print a bool as 1 or 0. fused is left out, as outcome already
        // tells it.
        out << "GyroStep(outcome=" << outcomeName(s.outcome) << ", interval_s=" << s.interval_s
            << ", wheel_turn=" << s.wheel_turn << ", gyro_turn=" << s.gyro_turn
            << ", sigma=" << s.sigma << ", disagreement=" << s.disagreement
            << ", bias_rad_s=" << s.bias_rad_s
            << ", standing_still=" << (s.standing_still ? "True" : "False") << ")";
        return out.str();
      });

  // counters() returns by value, so Python holds a snapshot that does not grow with later
  // readings; fetch it again to see progress. fallbacks covers gyro failures only: with saturated
  // 2, silent 3, not_finite 0 and jumps 1 it is 6, however many readings were pending or anchored,
  // although the wheels turned those too.
  py::class_<GyroCounters>(m, "GyroCounters", "GyroOdometry readings by outcome so far.")
      .def_readonly("fused", &GyroCounters::fused)
      .def_readonly("pending", &GyroCounters::pending)
      .def_readonly("anchored", &GyroCounters::anchored)
      .def_readonly("saturated", &GyroCounters::saturated)
      .def_readonly("silent", &GyroCounters::silent)
      .def_readonly("not_finite", &GyroCounters::not_finite)
      .def_readonly("jumps", &GyroCounters::jumps)
      .def_readonly("wheel_reanchors", &GyroCounters::wheel_reanchors,
                    "The wheels reset or jumped and everything was re-anchored on them.")
      .def_readonly("wheel_faults", &GyroCounters::wheel_faults,
                    "Wheel readings that were not finite: ignored, the last pose returned.")
      .def_property_readonly("fallbacks", &GyroCounters::fallbacks,
                             "Readings turned by the wheels because the gyro failed: saturated "
                             "+ silent + not_finite + jumps.")
      .def(py::self == py::self)
      .def("__repr__", [](const GyroCounters& c) {
        std::ostringstream out;
        // These are whole numbers, so no precision is set. fallbacks is omitted because it is a
        // sum of four counts already printed.
        out << "GyroCounters(fused=" << c.fused << ", pending=" << c.pending
            << ", anchored=" << c.anchored << ", saturated=" << c.saturated
            << ", silent=" << c.silent << ", not_finite=" << c.not_finite << ", jumps=" << c.jumps
            << ", wheel_reanchors=" << c.wheel_reanchors << ", wheel_faults=" << c.wheel_faults
            << ")";
        return out.str();
      });
}

}  // namespace

// The order of registration matters. A base class must be known before its derived class, so IGyro
// precedes ManualGyro, and the caller must have registered IOdometry before calling this. Default
// arguments become Python objects at once, so GyroCalibration and GyroOptions must precede
// GyroOdometry's constructor.
void bindGyro(py::module_& m) {
  py::enum_<GyroKind>(m, "GyroKind", "What a gyro's sample value means.")
      .value("HEADING", GyroKind::HEADING, "yaw integrated by the sensor or its driver, rad")
      .value("RATE", GyroKind::RATE, "mean yaw rate since the sensor's previous sample, rad/s");

  // The constructor's types follow the field order of GyroSample; time_s and value are both
  // doubles, so swapping them would go unnoticed by the compiler. Values are not checked here: a
  // NaN can be stored, and is what the NOT_FINITE outcome is for.
  py::class_<GyroSample>(m, "GyroSample", "One gyro sample, as the sensor reports it.")
      .def(py::init<double, double, bool>(), py::arg("time_s"), py::arg("value"),
           py::arg("saturated") = false)
      .def_readonly("time_s", &GyroSample::time_s, "s on the sensor's own clock.")
      .def_readonly("value", &GyroSample::value, "rad (HEADING) or rad/s (RATE), uncalibrated.")
      .def_readonly("saturated", &GyroSample::saturated,
                    "The sensor flagged its range exceeded since its previous sample.")
      .def(py::self == py::self)
      .def("__repr__", [](const GyroSample& s) {
        std::ostringstream out;
        // With the stream's default six digits, samples at 123456.01 and 123456.02 s would both
        // print as 123456, hiding the difference that matters.
        out.precision(17);
        out << "GyroSample(time_s=" << s.time_s << ", value=" << s.value
            << ", saturated=" << (s.saturated ? "True" : "False") << ")";
        return out.str();
      });

  // The shared_ptr holder lets GyroOdometry share ownership, so a gyro lives on after Python drops
  // its own reference. GyroOdometry reads its sources under its lock, and a read() written in
  // Python would need the GIL, which a caller waiting for that lock may hold. The optional result
  // becomes None through pybind11/stl.h.
  py::class_<IGyro, std::shared_ptr<IGyro>>(
      m, "IGyro",
      "A polled yaw source. Not subclassable from Python: a driver written in Python pushes its "
      "samples into a ManualGyro.")
      .def_property_readonly("kind", &IGyro::kind)
      .def("read", &IGyro::read, "The newest sample, or None.");

  // Naming IGyro as the base gives this class kind and read, and lets an instance be passed as
  // GyroOdometry's gyro.
  py::class_<ManualGyro, IGyro, std::shared_ptr<ManualGyro>>(
      m, "ManualGyro", "A thread-safe gyro whose samples are set from code.")
      .def(py::init<GyroKind>(), py::arg("kind"))
      .def(
          "set_sample",
          [](ManualGyro& g, double time_s, double value, bool saturated) {
            // The list follows GyroSample's field order. time_s must advance with each sample,
            // since one whose timestamp has not moved counts as nothing new. Spacing matters too:
            // at the default max_gap_s of 0.1, samples 0.2 s apart are treated as a silent gyro.
            g.setSample({time_s, value, saturated});
          },
          py::arg("time_s"), py::arg("value"), py::arg("saturated") = false,
          "The sample that the next reads return.")
      .def("clear", &ManualGyro::clear,
           "Reads return None until the next set_sample: a sensor that stopped answering.");

  // As an example of the model, take scale 1.02, bias 0.01 rad/s and no drift: a true turn of 1
  // rad in 2 s is reported as 1.02 * 1 + 0.01 * 2 = 1.04 rad. A drift of 0.001 would move the bias
  // by 0.01 rad/s in 10 s.
  py::class_<GyroCalibration>(
      m, "GyroCalibration",
      "The systematic errors of a gyro against true rotation: over dt seconds of a true turn "
      "phi it reports scale * phi + bias * dt, the bias changing by drift_rad_s2 a second.")
      .def(py::init([](double scale, double bias_rad_s, double drift_rad_s2) {
             // Three doubles in field order: the compiler would not notice two of them swapped.
             const GyroCalibration c{scale, bias_rad_s, drift_rad_s2};
             // Found through the namespace of its argument, so it needs no using declaration. It
             // throws std::invalid_argument, which pybind11 raises as ValueError. Checking here
             // reports a bad calibration where it is written, whereas GyroOptions waits until
             // GyroOdometry is built.
             validate(c);
             return c;
           }),
           py::arg("scale") = 1.0, py::arg("bias_rad_s") = 0.0, py::arg("drift_rad_s2") = 0.0,
           "Raises ValueError for a scale outside [0.5, 2], a bias outside [-1, 1] rad/s or a "
           "drift outside [-0.01, 0.01] rad/s^2.")
      .def_readonly("scale", &GyroCalibration::scale, "Reported / true rotation.")
      .def_readonly("bias_rad_s", &GyroCalibration::bias_rad_s,
                    "rad/s at start, before any standstill refines it.")
      .def_readonly("drift_rad_s2", &GyroCalibration::drift_rad_s2,
                    "rad/s per second: how fast the bias changes.")
      .def(py::self == py::self)
      .def("__repr__", [](const GyroCalibration& c) {
        std::ostringstream out;
        // The text has the form of a constructor call with keywords, and at this precision
        // evaluating it gives back an equal calibration.
        out.precision(17);
        out << "GyroCalibration(scale=" << c.scale << ", bias_rad_s=" << c.bias_rad_s
            << ", drift_rad_s2=" << c.drift_rad_s2 << ")";
        return out.str();
      });

  // Has to run before the GyroOdometry binding below, whose default for options is a GyroOptions
  // converted on the spot.
  bindOptions(m);
  bindRecords(m);

  // The IOdometry base lets this object serve wherever an odometry source is accepted.
  // keep_alive<1, 2> ties the Python wheels object to this one: the shared_ptr alone would keep
  // the C++ part but not the Python part of a source written in Python. The gyro needs no such
  // tie, as IGyro cannot be subclassed there. Passing None for either source gives a null pointer,
  // which the constructor refuses.
  py::class_<GyroOdometry, IOdometry, std::shared_ptr<GyroOdometry>>(
      m, "GyroOdometry",
      "An odometry source that takes its distance from the wheels and its heading change from "
      "a calibrated gyro. Its readings follow the wheels' reading rules (the first one and the "
      "first after a reset or a jump are the wheels' own). A gyro that saturates, stops "
      "answering, reports NaN or jumps is counted (counters) and the heading goes on with the "
      "wheels' turn; last_step says, per reading, which turn was used and how far the two "
      "disagree. Thread-safe.")
      .def(py::init<std::shared_ptr<IOdometry>, std::shared_ptr<IGyro>, const GyroCalibration&,
                    const GyroOptions&>(),
           py::arg("wheels"), py::arg("gyro"), py::arg("calibration") = GyroCalibration(),
           py::arg("options") = GyroOptions(), py::keep_alive<1, 2>(),
           "Raises ValueError for options GyroOptions does not allow.")
      // The wheels may be Python code polled from the tick thread too: hold no GIL while
      // waiting for the lock that thread may hold.
      .def("get_pose", &GyroOdometry::getPose, py::call_guard<py::gil_scoped_release>(),
           "The current combined pose.")
      .def(
          "read",
          [](GyroOdometry& o) {
            // Releases the GIL before read() can wait for the odometry's lock, as the call guard
            // on get_pose does. It is taken back when the lambda returns, before pybind11 builds
            // the Python tuple, so nothing in this body may touch a Python object.
            const py::gil_scoped_release release;
            // One call yields the pose and its step under the same lock. With get_pose() followed
            // by last_step, another thread's reading could fall between the two and the step would
            // belong to that one.
            const auto r = o.read();
            // GyroReading has no Python class, so its two parts are copied into a pair, which
            // pybind11 turns into a tuple.
            return std::pair{r.pose, r.step};
          },
          "get_pose() with the GyroStep of the same reading: (Pose, GyroStep).")
      .def_property_readonly("last_step", &GyroOdometry::lastStep,
                             "The GyroStep of the latest reading.")
      .def_property_readonly("counters", &GyroOdometry::counters)
      .def_property_readonly("bias", &GyroOdometry::bias, "rad/s: the current bias estimate.")
      .def_property_readonly("calibration", &GyroOdometry::calibration)
      .def_property_readonly("options", &GyroOdometry::options)
      .def_property_readonly("wheels", &GyroOdometry::wheels)
      .def_property_readonly("gyro", &GyroOdometry::gyro);
}
