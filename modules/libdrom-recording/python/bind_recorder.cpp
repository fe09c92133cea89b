/*
 * Binds the flight recorder to Python as the class Recorder with the functions attach() and
 * detach(). attach() checks the service, builds a Recorder, which creates the file, and installs
 * it through one process-wide table; close() consults the same table, so a recorder that has been
 * replaced does not remove its successor. A lock-step loop bypasses the table and hands the
 * Recorder itself to the tracker, or reports finished steps to it. Attaching, closing and the step
 * calls run with the GIL released, while Python objects are read and Python errors raised with it
 * held.
 */
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "libdrom/localization/estimator.hpp"
#include "libdrom/localization/localization.hpp"
#include "libdrom/localization/particle_filter.hpp"
#include "libdrom/localization/tick_rules.hpp"
#include "libdrom/recording/flight_recorder.hpp"
#include "record_bindings.hpp"

namespace py = pybind11;

namespace libdrom::recording::python {
namespace {

using localization::Estimator;
using localization::Localization;

// A live service of either kind, as the attachments see it: its identity and its setRecorder.
struct ServiceRef {
  // Weak, so that neither the table nor a Recorder keeps a service alive, and typed void so that
  // both kinds of service fit one struct.
  std::weak_ptr<void> owner;
  // Does nothing once the service is gone, so callers need no liveness check of their own.
  std::function<void(std::shared_ptr<LocalizationRecorder>)> setRecorder;

  // The concrete type is known only here: it is folded into the closure, and the rest of the code
  // handles both kinds of service alike.
  template <class Service>
  static ServiceRef of(const std::shared_ptr<Service>& service) {
    // The closure must hold the weak pointer. Capturing `service` itself would make each stored
    // entry an owner, and `owner` would never expire.
    std::weak_ptr<Service> weak = service;
    return {service, [weak](std::shared_ptr<LocalizationRecorder> recorder) {
              // The locked pointer keeps the service alive until setRecorder() has returned, even
              // if its last other owner lets go meanwhile.
              if (auto live = weak.lock()) live->setRecorder(std::move(recorder));
            }};
  }
  // For comparing only: the temporary lock ends with this expression, so the address must not be
  // dereferenced. A service that is gone gives null, which makes any two dead services look equal;
  // hence attach() and detachIfCurrent() prune before they compare.
  const void* id() const { return owner.lock().get(); }
};

// Which recorder each service has from this module. setRecorder() is an owner operation, so
// attaching and detaching are serialised here; the lock is never taken with the GIL held.
class Attachments {
 public:
  // Installs `recorder` in the service and makes it the service's single entry. The mutex is held
  // over both steps, so the table and the service cannot be seen to disagree by another attach or
  // detach going through here.
  void attach(const ServiceRef& service, const std::shared_ptr<FlightRecorder>& recorder) {
    const std::lock_guard lock(mutex_);
    prune();
    // Before the table changes: if this throws, the entry of the recorder attached earlier is
    // still there.
    service.setRecorder(recorder);
    const void* id = service.id();
    // Drops the entry of the recorder just replaced. Without this a service would have two
    // entries, and closing the older recorder would match its stale one and clear the newer
    // recorder.
    std::erase_if(entries_, [&](const Entry& e) { return e.service.id() == id; });
    entries_.push_back({service, recorder});
  }

  // Unconditional, unlike detachIfCurrent(): whichever recorder the service has is removed.
  // `clear` runs even when no entry matched, since the service may have a recorder that this table
  // does not know of, and it runs under the mutex so that no attach can slip in between.
  void detach(const void* service, const std::function<void()>& clear) {
    const std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.service.id() == service; });
    clear();
  }

  // Detaches `recorder` from `service` if it is still the recorder there; false otherwise.
  bool detachIfCurrent(const ServiceRef& service, const FlightRecorder* recorder) {
    // Held from the lookup to setRecorder(nullptr), so that another thread cannot attach a new
    // recorder between the check and the clearing.
    const std::lock_guard lock(mutex_);
    prune();
    const void* id = service.id();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // Both must match. If recorder A was attached and then B replaced it, the service's entry
      // names B; A's close() finds no match here and leaves B recording.
      if (it->service.id() == id && it->recorder.lock().get() == recorder) {
        // Erasing invalidates `it`, so the loop must end here, which the return below does.
        entries_.erase(it);
        service.setRecorder(nullptr);
        return true;
      }
    }
    return false;
  }

 private:
  // One attachment, weak on both sides: the table only observes, and an entry with either side
  // gone is removed by the next prune().
  struct Entry {
    ServiceRef service;
    std::weak_ptr<FlightRecorder> recorder;
  };

  // Call with mutex_ held. An entry is useless once either side is gone, and a dead service's null
  // id could match another dead one.
  void prune() {
    std::erase_if(entries_,
                  [](const Entry& e) { return e.service.owner.expired() || e.recorder.expired(); });
  }

  // Guards entries_ and also orders the setRecorder() calls made from this class.
  std::mutex mutex_;
  // At most one entry per live service; dead entries may linger until the next prune().
  std::vector<Entry> entries_;
};

// The one table of the process. The language makes the first initialisation of a function-local
// static thread-safe, so concurrent first calls get the same instance.
Attachments& attachments() {
  static auto* instance = new Attachments();  // never destroyed: used during interpreter exit
  return *instance;
}

// The Python face of one FlightRecorder, with the simulated clock when asked for one. It is the
// LocalizationRecorder that velmor.filter's tracker reports to, forwarding to the file's.
class Recorder final : public libdrom::localization::ForwardingRecorder {
 public:
  // Creates the file and turns the library's exceptions into Python ones. Must be called with the
  // GIL held, since it releases the GIL itself and raises Python errors.
  Recorder(const std::filesystem::path& path, FlightRecorderOptions options, bool simulated) {
    if (simulated) {
      // The clock reads 0 ns until the first setTime().
      simulatedTime_ = std::make_shared<std::atomic<std::uint64_t>>(0);
      // The closure shares ownership of the counter instead of capturing `this`, so the clock
      // stays valid for whoever holds the options, even after this object is destroyed. Relaxed
      // order is enough because the number stands alone: no other data is published through it.
      options.clock = [time = simulatedTime_] { return time->load(std::memory_order_relaxed); };
    }
    try {
      // Declared inside the try block on purpose: unwinding destroys it before a handler runs, so
      // the handlers below have the GIL back when they touch Python.
      const py::gil_scoped_release release;
      recorder_ = std::make_shared<FlightRecorder>(path, std::move(options));
    } catch (const std::invalid_argument& error) {
      // Option values that the library itself refuses surface as ValueError, like the checks in
      // makeRecorder().
      throw py::value_error(error.what());
    } catch (const std::runtime_error& error) {
      // The message names the path and the system's reason.
      PyErr_SetString(PyExc_OSError, error.what());
      // Carries the error set just above through the C++ frames; pybind11 restores it at the
      // boundary.
      throw py::error_already_set();
    }
  }

  // The GIL is released only if this thread holds it, since releasing a GIL one does not hold is
  // an error. Otherwise recorder_ is dropped by ordinary member destruction, again without the
  // GIL. The reset gives up this object's share only, so another owner of the FlightRecorder keeps
  // it alive.
  ~Recorder() {
    // Closing joins the writer thread after it has written the file: never with the GIL held.
    if (Py_IsInitialized() != 0 && PyGILState_Check() != 0) {
      const py::gil_scoped_release release;
      recorder_.reset();
    }
  }

  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Needs no null check: the constructor either sets recorder_ or throws, and only the destructor
  // resets it.
  LocalizationRecorder& forwardTo() override { return *recorder_; }

  // Called without the GIL.
  void attachTo(const ServiceRef& service) {
    attachments().attach(service, recorder_);
    // Set after attach() has succeeded, so that a failed attach leaves close() to finish the file
    // directly.
    service_ = service;
  }

  // Called without the GIL.
  void close() {
    // Closes by way of the service when this recorder is still the one attached there, and
    // directly otherwise: never attached, already closed, replaced by another recorder, or the
    // service gone.
    if (service_) {
      // Emptied before the detach, so that a second close() skips the service and goes straight to
      // the recorder.
      const ServiceRef service = *std::exchange(service_, std::nullopt);
      if (service.id() != nullptr && attachments().detachIfCurrent(service, recorder_.get())) {
        return;  // closed it
      }
    }
    // Also reached after a replacement or an explicit detach(), so this call has to cope with a
    // recorder that is already finished.
    recorder_->close();
  }

  FlightRecorder& flight() { return *recorder_; }

  // The argument is signed so that a negative value reaches the check below and gets a clear
  // ValueError. The value is stored as unsigned only after that check; -1 would otherwise become
  // 2^64 - 1.
  void setTime(std::int64_t ns) {
    if (!simulatedTime_) {
      throw py::value_error("set_time_ns needs a recorder made with clock=\"simulated\"");
    }
    if (ns < 0) throw py::value_error("the simulated time must be >= 0 ns");
    simulatedTime_->store(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
  }

  // Empty, and so None in Python, for a recorder on the wall clock; 0 means a simulated clock that
  // has not been set yet.
  std::optional<std::uint64_t> time() const {
    if (!simulatedTime_) return std::nullopt;
    return simulatedTime_->load(std::memory_order_relaxed);
  }

  bool simulated() const { return simulatedTime_ != nullptr; }

 private:
  // Not null from construction to destruction. attachTo() hands this same pointer to the service.
  std::shared_ptr<FlightRecorder> recorder_;
  // Null unless the clock is simulated, which is how setTime() and time() tell the two apart;
  // shared with the clock closure in the options.
  std::shared_ptr<std::atomic<std::uint64_t>> simulatedTime_;
  // The service attachTo() last succeeded with. It is not cleared when another recorder takes over
  // there, so it is a hint that detachIfCurrent() has to confirm.
  std::optional<ServiceRef> service_;
};

// The keys are what Python callers index by and what the docstring of stats() lists; keep the two
// in step.
py::dict statsDict(const FlightRecorder::Stats& s) {
  py::dict out;
  out["inputs"] = s.inputs;
  out["events_written"] = s.events_written;
  out["events_dropped"] = s.events_dropped;
  out["snapshots_skipped"] = s.snapshots_skipped;
  out["gaps"] = s.gaps;
  out["bytes_written"] = s.bytes_written;
  out["events_pending"] = s.events_pending;
  out["closed"] = s.closed;
  return out;
}

// The keyword options of Recorder() and attach(), as one signature: attach() takes the same
// parameters after its service (see attachWith).
std::shared_ptr<Recorder> makeRecorder(const std::filesystem::path& path, double particleSnapshotHz,
                                       const std::string& compression, bool recordLog,
                                       std::size_t chunkBytes, double chunkDurationS,
                                       std::size_t eventCapacity, bool waitWhenFull,
                                       const std::string& clock, const std::string& frameId,
                                       const std::string& robotFrameId) {
  // The names are checked and converted before the Recorder is built, so a wrong compression,
  // clock or chunk duration raises ValueError without a file being created.
  FlightRecorderOptions options;
  if (compression == "zstd") {
    options.writer.compression = McapCompression::Zstd;
  } else if (compression == "none") {
    options.writer.compression = McapCompression::None;
  } else {
    throw py::value_error("compression must be \"zstd\" or \"none\", not \"" + compression + "\"");
  }
  // "steady" is the option's former name: the wall clock advanced by the steady clock.
  if (clock != "wall" && clock != "steady" && clock != "simulated") {
    // "steady" passes the check but is left out of the message; it behaves exactly as "wall",
    // because only "simulated" is tested for below.
    throw py::value_error("clock must be \"wall\" or \"simulated\", not \"" + clock + "\"");
  }
  // Seconds become integer nanoseconds here; the rest is checked by the options themselves.
  if (!std::isfinite(chunkDurationS) || chunkDurationS <= 0 || chunkDurationS > 1e9) {
    // The range check has to come before the cast: converting NaN, infinity or a number too large
    // for the integer type is undefined behaviour. The upper bound of 1e9 s gives 1e18 ns, which
    // fits in 64 bits.
    throw py::value_error("chunk_duration_s must be a finite number of seconds > 0");
  }
  options.writer.chunk_bytes = chunkBytes;
  // 2.5 s gives 2500000000 ns. The cast truncates, so 1e-10 s would give 0; the maximum turns that
  // into 1 and keeps the duration positive.
  options.writer.chunk_duration_ns =
      std::max<std::uint64_t>(1, static_cast<std::uint64_t>(chunkDurationS * 1e9));
  options.particle_snapshot_hz = particleSnapshotHz;
  options.record_log = recordLog;
  options.event_capacity = eventCapacity;
  options.wait_when_full = waitWhenFull;
  options.frame_id = frameId;
  options.robot_frame_id = robotFrameId;
  return std::make_shared<Recorder>(path, std::move(options), clock == "simulated");
}

// attach(service, path, <makeRecorder's options>): the parameter list is makeRecorder's own.
// Either live service, as the attachments see it; TypeError for anything else.
ServiceRef serviceRef(const py::object& service) {
  // The type is tested before the cast so that a foreign object ends in the TypeError below, which
  // names its class.
  if (py::isinstance<Localization>(service)) {
    // The shared pointer from the cast is temporary; the ServiceRef made from it keeps only weak
    // ones.
    return ServiceRef::of(service.cast<std::shared_ptr<Localization>>());
  }
  if (py::isinstance<Estimator>(service)) {
    return ServiceRef::of(service.cast<std::shared_ptr<Estimator>>());
  }
  throw py::type_error(
      "expected a velmor.localization.Localization or a "
      "velmor.estimator.Estimator, not " +
      std::string(py::str(py::type::of(service).attr("__name__"))));
}

// A stopped service would give a recording that stays open with its first events pending and
// no tick in it: refused before any file is made.
void requireRunning(const py::object& service) {
  // Each isinstance test guards its own cast. An object of neither kind would pass as running, so
  // serviceRef() must have accepted it first, as attachWith() arranges.
  const bool stopped =
      (py::isinstance<Localization>(service) && !service.cast<const Localization&>().running()) ||
      (py::isinstance<Estimator>(service) && !service.cast<const Estimator&>().running());
  if (stopped) {
    // pybind11 turns this into a Python RuntimeError.
    throw std::runtime_error("attach(): the " +
                             std::string(py::str(py::type::of(service).attr("__name__"))) +
                             " is stopped (stop() was called), so nothing would be recorded; "
                             "attach before stop(), or call start() first");
  }
}

// Takes Options from the type of makeRecorder(), so a parameter added there appears in attach()
// without a second list to maintain; only recorderOptionArgs() has to follow.
template <typename... Options>
auto attachWith(std::shared_ptr<Recorder> (*make)(const std::filesystem::path&, Options...)) {
  return [make](const py::object& service, const std::filesystem::path& path, Options... options) {
    // The order matters: a wrong type or a stopped service is refused before make() creates a
    // file, and make() has to succeed before the service is touched, so an unwritable path leaves
    // the earlier recorder in place.
    const ServiceRef ref = serviceRef(service);
    requireRunning(service);
    auto recorder = make(path, options...);
    {
      // Attaching takes the service lock, which a tick may hold while it waits for the GIL (a
      // Python odometry).
      const py::gil_scoped_release release;
      recorder->attachTo(ref);
    }
    // Outside the inner block, so the GIL is held again when pybind11 converts the result to a
    // Python object.
    return recorder;
  };
}

// The keyword options shared by Recorder() and attach(), with their defaults.
auto recorderOptionArgs() {
  // Defaults are read from a default-constructed options struct, so the Python signatures follow
  // the C++ ones. Each py::arg converts its value to a Python object at once, so `d` may end with
  // this function.
  const FlightRecorderOptions d;
  // The order must be that of makeRecorder()'s parameters after `path`: pybind11 pairs names with
  // parameters by position, and a swap of two of the same type would go unnoticed. The chunk
  // duration goes out in seconds and comes back through makeRecorder(), for example 1000000000 ns
  // as 1.0.
  return std::make_tuple(
      py::arg("particle_snapshot_hz") = d.particle_snapshot_hz, py::arg("compression") = "zstd",
      py::arg("record_log") = d.record_log, py::arg("chunk_bytes") = d.writer.chunk_bytes,
      py::arg("chunk_duration_s") = static_cast<double>(d.writer.chunk_duration_ns) / 1e9,
      py::arg("event_capacity") = d.event_capacity, py::arg("wait_when_full") = d.wait_when_full,
      py::arg("clock") = "wall", py::arg("frame_id") = d.frame_id,
      py::arg("robot_frame_id") = d.robot_frame_id);
}

constexpr const char* kOptionsDoc =
    "Options: particle_snapshot_hz (viewer snapshots of the cloud per second of log time, 0 "
    "off), compression (\"zstd\" or \"none\"), record_log (also record the process's log "
    "lines on /log), chunk_bytes and chunk_duration_s (a chunk is closed and flushed after "
    "that many bytes or that much log time: a crash loses at most the open chunk), "
    "event_capacity (slots in the real-time buffer; when it is full inputs are dropped and a "
    "gap marker is written), wait_when_full (wait for room instead of dropping: for offline "
    "runs faster than the disk, never on a robot), clock (\"wall\": log times are the "
    "date and time, advancing with the steady clock so they never jump; or \"simulated\": log "
    "times come from set_time_ns(), so a repeated run writes the same bytes), frame_id and "
    "robot_frame_id (the viewer's frames).";

}  // namespace

void bindRecorder(py::module_& m) {
  // LocalizationRecorder must be registered with pybind11 before this runs, or creating the class
  // fails on an unknown base. The shared_ptr holder matches what makeRecorder() and attach()
  // return.
  py::class_<Recorder, LocalizationRecorder, std::shared_ptr<Recorder>> recorder(
      m, "Recorder",
      "A flight recorder writing one MCAP file: the configuration, map and full filter state at "
      "attach time, every input applied afterwards with the estimate it produced, and viewer "
      "channels (pose, particle cloud, table, transform, log lines).\n\n"
      "Attach it to a live service with attach(), or drive it from a lock-step loop over "
      "velmor.filter (attached(), then apply()/observe() or odometry_applied()/"
      "observation_applied() after each step). The file is finished by close(), detach(), "
      "leaving a with block, or normal process exit; a killed process leaves a file that "
      "reads up to its last complete chunk.");
  // Spreads the one tuple of arguments into both definitions, so Recorder() and attach() take the
  // same keywords with the same defaults.
  std::apply(
      [&](auto... args) {
        recorder.def(py::init(&makeRecorder), py::arg("path"), py::kw_only(), args...,
                     (std::string("Creates the file (OSError naming the path when it cannot) "
                                  "and starts the writer thread. ") +
                      kOptionsDoc)
                         .c_str());
        const std::string doc =
            std::string(
                "Creates a recorder writing to path and attaches it to the running "
                "service, a Localization or an Estimator (replacing and finishing any "
                "recorder attached before). An unwritable path raises OSError and leaves "
                "the service as it was. ") +
            kOptionsDoc;
        m.def("attach", attachWith(&makeRecorder), py::arg("service"), py::arg("path"),
              py::kw_only(), args..., doc.c_str());
      },
      recorderOptionArgs());

  m.def(
      "detach",
      [](const py::object& service) {
        // Made while the GIL is still held, because it inspects a Python object. The argument
        // keeps the service alive for the whole call, so the id below is not null.
        const ServiceRef ref = serviceRef(service);
        const py::gil_scoped_release release;
        // The closure may capture `ref` by reference: detach() calls it before returning and does
        // not keep it.
        attachments().detach(ref.id(), [&] { ref.setRecorder(nullptr); });
      },
      py::arg("service"),
      "Detaches the service's recorder (a Localization's or an Estimator's), if any, and "
      "finishes its file (blocks until written).");

  recorder
      .def(
          "close",
          [](Recorder& self) {
            const py::gil_scoped_release release;
            self.close();
          },
          "Detaches from the service if attached, writes what is buffered and finishes the "
          "file. Idempotent; blocks until written.")
      .def("__enter__", [](const std::shared_ptr<Recorder>& self) { return self; })
      .def(
          "__exit__",
          [](Recorder& self, const py::object&, const py::object&, const py::object&) {
            // Returning nothing gives None to Python, so an exception raised in the with block
            // carries on after the file is finished.
            const py::gil_scoped_release release;
            self.close();
          },
          py::arg("type"), py::arg("value"), py::arg("traceback"))
      .def(
          "stats", [](Recorder& self) { return statsDict(self.flight().stats()); },
          "Counters as a dict: inputs, events_written, events_dropped, snapshots_skipped, gaps, "
          "bytes_written (the file so far, open chunk excluded), events_pending, closed.")
      .def_property_readonly(
          "error", [](Recorder& self) { return self.flight().error(); },
          "The first write error (the recorder stopped writing then), or None.")
      .def_property_readonly("closed", [](Recorder& self) { return self.flight().stats().closed; })
      .def_property_readonly("path", [](Recorder& self) { return self.flight().path(); })
      .def(
          "record_truth", [](Recorder& self, const Pose& pose) { self.flight().recordTruth(pose); },
          py::arg("pose"),
          "Records a ground-truth pose (from a simulator) on /localization/truth, stamped with "
          "the recorder's clock; a replay scores estimates against it.")
      .def("set_time_ns", &Recorder::setTime, py::arg("time_ns"),
           "Sets the simulated clock (recorders made with clock=\"simulated\" only).")
      .def_property_readonly("time_ns", &Recorder::time,
                             "The simulated clock in ns, or None with the wall clock.")
      .def(
          "attached",
          [](Recorder& self, const ParticleFilter& filter, const OdometryTracker& tracker,
             bool timed) {
            const py::gil_scoped_release release;
            if (timed) {
              self.flight().attachedTimed(filter, tracker);
            } else {
              self.flight().attached(filter, tracker);
            }
          },
          py::arg("filter"), py::arg("tracker"), py::arg("timed") = false,
          "Records the starting state of a filter driven from Python; call it once, before the "
          "first step. A filter on a clock (timed=True, or options other than the defaults, or "
          "a running clock) is recorded with its options, odometry history and the times of "
          "its steps (time_ns, capture_time_ns), so that it replays exactly.")
      .def(
          "apply",
          [](Recorder& self, OdometryTracker& tracker, ParticleFilter& filter,
             const Pose& reading) -> std::optional<OdometryStepKind> {
            // The filter and tracker are held by the call's arguments, so the references stay
            // valid while other Python threads run.
            const py::gil_scoped_release release;
            // Passing `self` makes the tracker report the step through ForwardingRecorder to this
            // file, so the caller must not also call odometry_applied() for it.
            const auto step = tracker.apply(filter, reading, &self);
            if (!step) return std::nullopt;
            return step->kind;
          },
          py::arg("tracker"), py::arg("filter"), py::arg("reading"),
          "tracker.apply(filter, reading, recorder=self): returns its StepKind, or None for a "
          "skipped non-finite reading (not recorded, as the service skips it too).")
      .def(
          "observe",
          [](Recorder& self, OdometryTracker& tracker, ParticleFilter& filter,
             const Observation& observation, const std::optional<Pose>& reading) {
            // Copied while the GIL is held: once it is released, another Python thread could
            // change the observation in the middle of the step.
            const Observation copy = observation;
            const py::gil_scoped_release release;
            // The tracker asks for the reading through a callable; here it is the fixed value the
            // caller gave, or none.
            tracker.observe(
                filter, copy, [&] { return reading; }, &self);
          },
          py::arg("tracker"), py::arg("filter"), py::arg("observation"),
          py::arg("reading") = py::none(),
          "tracker.observe(filter, observation, reading, recorder=self). ValueError, with nothing "
          "changed or recorded, for a non-finite value the filter would use.")
      .def(
          "odometry_applied",
          [](Recorder& self, const Pose& reading, OdometryStepKind kind,
             const ParticleFilter& filter, const std::optional<Pose>& delta) {
            // Checked before the GIL is released, and only for Motion: a step of another kind may
            // come without a delta and is then recorded with a default Pose in its place.
            if (kind == OdometryStepKind::Motion && !delta) {
              throw py::value_error(
                  "a MOTION step needs its delta (from "
                  "classify_odometry_reading before the step)");
            }
            const OdometryStep step{kind, delta.value_or(Pose{}), std::nullopt};
            const py::gil_scoped_release release;
            self.flight().odometryApplied(reading, step, filter);
          },
          py::arg("reading"), py::arg("kind"), py::arg("filter"), py::arg("delta") = py::none(),
          "Records a tick reading the caller applied itself, with its StepKind (and the delta "
          "of a MOTION step), after the step. apply() does both at once.")
      .def(
          "observation_applied",
          [](Recorder& self, const Observation& observation, const std::optional<Pose>& reading,
             const ParticleFilter& filter) {
            // Copied before the GIL is released, for the same reason as in observe().
            const Observation copy = observation;
            const py::gil_scoped_release release;
            self.flight().observationApplied(copy, reading, filter);
          },
          py::arg("observation"), py::arg("reading"), py::arg("filter"),
          "Records an observation the caller folded in itself, with the reading it re-anchored "
          "on (None: none), after the step. observe() does both at once.")
      .def(
          "_stall_writer_for_testing",
          [](Recorder& self, bool stalled) { self.flight().stallWriterForTesting(stalled); },
          py::arg("stalled"), "Test hook: while stalled the writer leaves the buffer alone.")
      .def("__repr__", [](Recorder& self) {
        // One snapshot serves both the open or closed state and the input count, so the two belong
        // to the same moment.
        const auto s = self.flight().stats();
        return "<velmor.record.Recorder " + self.flight().path().string() +
               (s.closed ? " closed" : " open") + ", " + std::to_string(s.inputs) + " inputs>";
      });
}

}  // namespace libdrom::recording::python
