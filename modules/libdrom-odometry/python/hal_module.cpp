// velmor.hal: odometry sources for Python programs, including ones written in Python.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <variant>
#include <vector>

#include "libdrom/odometry/odometry.hpp"

namespace py = pybind11;
using libdrom::foundation::Pose;
using libdrom::odometry::IOdometry;
using libdrom::odometry::ManualOdometry;

namespace {

// Forwards getPose() to a Python subclass's get_pose(). Native threads that poll it (the
// localization tick thread) cannot receive Python exceptions, so for them a failure is reported
// through sys.unraisablehook and surfaces as a plain std::runtime_error.
class PyOdometry : public IOdometry {
 public:
  Pose getPose() override {
    // Must be asked before the GIL is taken: acquiring it gives every thread a thread state.
    const bool nativeThread = PyGILState_GetThisThreadState() == nullptr;
    if (nativeThread && (Py_IsInitialized() == 0 || _Py_IsFinalizing() != 0)) {
      throw std::runtime_error("IOdometry.get_pose: the Python interpreter is shutting down");
    }
    std::string failure;
    {
      const py::gil_scoped_acquire gil;
      try {
        return callOverride();
      } catch (py::error_already_set& e) {
        if (!nativeThread) throw;
        failure = describe(e);
        if (shouldReport()) {
          e.discard_as_unraisable(context());
        }
      } catch (const py::cast_error& e) {
        if (!nativeThread) throw;
        failure = std::string("IOdometry.get_pose: ") + e.what();
      }
    }
    throw std::runtime_error(failure);
  }

 private:
  // The exception's own __str__ may fail too; nothing Python may escape to a native caller.
  static std::string describe(const py::error_already_set& e) {
    try {
      return "IOdometry.get_pose raised " + std::string(py::str(e.type().attr("__name__"))) + ": " +
             std::string(py::str(e.value()));
    } catch (const py::error_already_set&) {
      return "IOdometry.get_pose raised an exception";
    }
  }

  Pose callOverride() {
    const py::function override = py::get_override(static_cast<const IOdometry*>(this), "get_pose");
    if (!override) {
      PyErr_SetString(PyExc_NotImplementedError, "IOdometry.get_pose is not implemented");
      throw py::error_already_set();
    }
    const py::object result = override();
    if (!py::isinstance<Pose>(result)) {
      PyErr_Format(PyExc_TypeError, "get_pose() must return a velmor.foundation.Pose, not %s",
                   Py_TYPE(result.ptr())->tp_name);
      throw py::error_already_set();
    }
    return result.cast<Pose>();
  }

  // The bound override names the failing object in the report; without one, a short text does.
  py::object context() const {
    if (py::function override = py::get_override(static_cast<const IOdometry*>(this), "get_pose")) {
      return override;
    }
    return py::str("IOdometry.get_pose");
  }

  // A source polled at 100 Hz that keeps failing would otherwise flood stderr.
  bool shouldReport() {
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(report_mutex_);
    if (last_report_ && now - *last_report_ < std::chrono::seconds(1)) return false;
    last_report_ = now;
    return true;
  }

  std::mutex report_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
};

using PollResult = std::variant<Pose, std::string>;

// Polls from a thread that Python has never seen, the way the localization tick thread does.
std::vector<PollResult> pollFromNativeThread(const std::shared_ptr<IOdometry>& odometry,
                                             int polls) {
  std::vector<PollResult> results;
  const py::gil_scoped_release release;
  std::thread worker([&] {
    for (int i = 0; i < polls; ++i) {
      try {
        results.emplace_back(odometry->getPose());
      } catch (const std::exception& e) {
        // Anything but a plain runtime_error would mean a Python error escaped.
        const bool plain = typeid(e) == typeid(std::runtime_error);
        results.emplace_back(plain ? std::string(e.what())
                                   : "unexpected " + std::string(typeid(e).name()));
      }
    }
  });
  worker.join();
  return results;
}

}  // namespace

void bindCalibration(py::module_& m);  // bind_calibration.cpp
void bindGyro(py::module_& m);         // bind_gyro.cpp

PYBIND11_MODULE(hal, m) {
  m.doc() =
      "Odometry sources: the IOdometry interface, the ManualOdometry source, the "
      "CalibratedOdometry wrapper, and a gyro with GyroOdometry, wheels for distance and the "
      "gyro for heading.";

  py::module_::import("velmor.foundation");

  py::class_<IOdometry, PyOdometry, std::shared_ptr<IOdometry>>(
      m, "IOdometry",
      "Cumulative odometry source polled by the localization service.\n\n"
      "Subclass it in Python and override get_pose(self) -> Pose. get_pose may be called from "
      "a native background thread and from Python threads at the same time.")
      // Instances of the abstract base itself would only ever raise NotImplementedError.
      .def(
          "__init__",
          [](py::detail::value_and_holder& v_h) {
            if (Py_TYPE(v_h.inst) == v_h.type->type) {
              throw py::type_error(
                  "IOdometry is abstract: subclass it and override get_pose(self) -> Pose");
            }
            v_h.value_ptr() = new PyOdometry();
          },
          py::detail::is_new_style_constructor())
      .def("get_pose", &IOdometry::getPose, "The current cumulative odometry pose.");

  py::class_<ManualOdometry, IOdometry, std::shared_ptr<ManualOdometry>>(
      m, "ManualOdometry",
      "Thread-safe odometry whose reading is set from code; counts how often it is polled.")
      .def(py::init<const Pose&>(), py::arg("pose") = Pose())
      .def("set_pose", &ManualOdometry::setPose, py::arg("pose"),
           "Set the pose that the next polls return.")
      .def_property_readonly("poll_count", &ManualOdometry::pollCount,
                             "Number of get_pose calls so far, from any thread.")
      .def("record_poll_times", &ManualOdometry::recordPollTimes, py::arg("enabled") = true,
           "Start (or with False, stop) keeping the time of every get_pose call, for pacing "
           "measurements. The log grows by 8 bytes a poll until the object is gone.")
      .def(
          "poll_times",
          [](const ManualOdometry& odometry) {
            std::vector<double> seconds;
            for (const auto& t : odometry.pollTimes()) {
              seconds.push_back(std::chrono::duration<double>(t.time_since_epoch()).count());
            }
            return seconds;
          },
          "Times of the recorded get_pose calls, in seconds on the monotonic clock that "
          "time.monotonic() reads.");

  bindCalibration(m);
  bindGyro(m);

  m.def("_poll_from_native_thread", &pollFromNativeThread, py::arg("odometry"), py::arg("polls"),
        "Testing aid: call get_pose `polls` times from a new native thread and return, per call, "
        "the Pose or the text of the C++ exception it threw.");
}
