#pragma once
// How a live service is held from Python, for any of the services: a registry that stops every
// live one at interpreter exit, a share of a Python odometry that keeps its Python half alive,
// a holder whose deleter releases the GIL while the tick thread is joined, and the wait for
// the next ticks.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "libdrom/odometry/odometry.hpp"

namespace libdrom::localization::python {

// Services created from Python, so that they can be stopped before the interpreter finalizes:
// a tick thread that polls a Python odometry must not be left waiting for the GIL at exit.
template <class Service>
class LiveServices {
 public:
  void add(const std::shared_ptr<Service>& service) {
    const std::lock_guard lock(mutex_);
    std::erase_if(services_, [](const auto& weak) { return weak.expired(); });
    services_.push_back(service);
  }

  // Called at interpreter exit with the GIL released.
  void stopAll() {
    std::vector<std::shared_ptr<Service>> alive;
    {
      const std::lock_guard lock(mutex_);
      for (const auto& weak : services_) {
        if (auto service = weak.lock()) alive.push_back(std::move(service));
      }
      services_.clear();
    }
    for (const auto& service : alive) service->stop();
  }

  static LiveServices& instance() {
    static auto* services = new LiveServices();  // never destroyed: used during interpreter exit
    return *services;
  }

  // Stops every live service at interpreter exit, before it starts finalizing, while tick
  // threads can still take the GIL.
  static void stopAllAtExit() {
    pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function([] {
      const pybind11::gil_scoped_release release;
      instance().stopAll();
    }));
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Service>> services_;
};

// Keeps the Python half of a Python-implemented odometry alive for as long as the service holds
// its share; the shared-pointer holder alone keeps only the C++ half.
inline std::shared_ptr<odometry::IOdometry> shareWithPythonOwner(
    std::shared_ptr<odometry::IOdometry> odometry) {
  if (!odometry) return odometry;
  pybind11::object owner = pybind11::cast(odometry, pybind11::return_value_policy::reference);
  auto* raw = odometry.get();
  auto* ownerRef = owner.release().ptr();
  return {raw, [inner = std::move(odometry), ownerRef](odometry::IOdometry*) mutable {
            inner.reset();
            if (Py_IsInitialized() == 0) return;  // the interpreter is gone: nothing to release
            const pybind11::gil_scoped_acquire gil;
            Py_DECREF(ownerRef);
          }};
}

// The holder's deleter: destroying the service joins its tick thread, which may need the GIL.
template <class Service>
std::shared_ptr<Service> withGilReleasingDeleter(std::shared_ptr<Service> service) {
  auto* raw = service.get();
  return {raw, [inner = std::move(service)](Service*) mutable {
            if (Py_IsInitialized() != 0 && PyGILState_Check() != 0) {
              const pybind11::gil_scoped_release release;
              inner.reset();
            } else {
              inner.reset();
            }
          }};
}

inline constexpr const char* kWaitForTicksDoc =
    "Blocks, without holding the GIL, until ``count`` tick passes that began after the call "
    "have ended, so the service has polled the odometry since: set the odometry, then "
    "``wait_for_ticks()`` before an ``observe()`` that must not drop that motion. Returns "
    "True once they have; False when ``timeout`` seconds pass first (None: no limit) or no "
    "tick loop runs (after ``stop()``). Ctrl-C interrupts the wait.";

// wait_for_ticks(count, timeout): waits in short slices, so that the main thread still sees
// signals (Ctrl-C) while it waits.
template <class Service>
bool waitForTicks(const Service& service, std::uint64_t count, std::optional<double> timeout) {
  using namespace std::chrono;
  if (timeout && !(*timeout >= 0.0)) {
    throw pybind11::value_error("timeout must be a number of seconds >= 0 or None, not " +
                                std::to_string(*timeout));
  }
  constexpr nanoseconds kSlice = milliseconds(50);
  const std::uint64_t target = service.tickCount() + count;
  // Beyond a year is no limit: the deadline arithmetic stays far from overflow.
  const bool limited = timeout && *timeout < 3.2e7;
  const auto deadline =
      steady_clock::now() +
      (limited ? duration_cast<nanoseconds>(duration<double>(*timeout)) : nanoseconds(0));
  for (;;) {
    const auto now = steady_clock::now();
    if (limited && now >= deadline) return false;
    const nanoseconds slice = limited ? std::min<nanoseconds>(kSlice, deadline - now) : kSlice;
    bool reached = false;
    bool early = false;
    {
      const pybind11::gil_scoped_release release;
      const auto begin = steady_clock::now();
      reached = service.waitForTicks(target, slice);
      early = steady_clock::now() - begin < slice;
    }
    if (reached) return true;
    if (early) return false;  // the wait ends before its time only when no tick loop runs
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  }
}

// Adds wait_for_ticks() to a service's class.
template <class Service, class... Options>
void defWaitForTicks(pybind11::class_<Service, Options...>& cls) {
  cls.def("wait_for_ticks", &waitForTicks<Service>, kWaitForTicksDoc, pybind11::arg("count") = 1,
          pybind11::arg("timeout") = 1.0);
}

}  // namespace libdrom::localization::python
