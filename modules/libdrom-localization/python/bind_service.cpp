#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "libdrom/localization/localization.hpp"

namespace py = pybind11;

namespace libdrom::localization::python {
namespace {

// Services created from Python, so that they can be stopped before the interpreter finalizes:
// a tick thread that polls a Python odometry must not be left waiting for the GIL at exit.
class LiveServices {
 public:
  void add(const std::shared_ptr<Localization>& service) {
    const std::lock_guard lock(mutex_);
    std::erase_if(services_, [](const auto& weak) { return weak.expired(); });
    services_.push_back(service);
  }

  // Called at interpreter exit with the GIL released.
  void stopAll() {
    std::vector<std::shared_ptr<Localization>> alive;
    {
      const std::lock_guard lock(mutex_);
      for (const auto& weak : services_) {
        if (auto service = weak.lock()) alive.push_back(std::move(service));
      }
      services_.clear();
    }
    for (const auto& service : alive) service->stop();
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Localization>> services_;
};

LiveServices& liveServices() {
  static auto* services = new LiveServices();  // never destroyed: used during interpreter exit
  return *services;
}

// Keeps the Python half of a Python-implemented odometry alive for as long as the service holds
// its share; the shared-pointer holder alone keeps only the C++ half.
std::shared_ptr<odometry::IOdometry> shareWithPythonOwner(
    std::shared_ptr<odometry::IOdometry> odometry) {
  if (!odometry) return odometry;
  py::object owner = py::cast(odometry, py::return_value_policy::reference);
  auto* raw = odometry.get();
  auto* ownerRef = owner.release().ptr();
  return {raw, [inner = std::move(odometry), ownerRef](odometry::IOdometry*) mutable {
            inner.reset();
            if (Py_IsInitialized() == 0) return;  // the interpreter is gone: nothing to release
            const py::gil_scoped_acquire gil;
            Py_DECREF(ownerRef);
          }};
}

// The holder's deleter: destroying the service joins its tick thread, which may need the GIL.
std::shared_ptr<Localization> withGilReleasingDeleter(std::shared_ptr<Localization> service) {
  auto* raw = service.get();
  return {raw, [inner = std::move(service)](Localization*) mutable {
            if (Py_IsInitialized() != 0 && PyGILState_Check() != 0) {
              const py::gil_scoped_release release;
              inner.reset();
            } else {
              inner.reset();
            }
          }};
}

}  // namespace

void bindLocalization(py::module_& m) {
  py::class_<Localization, std::shared_ptr<Localization>>(
      m, "Localization",
      "Thread-safe particle-filter localization service.\n\n"
      "Owns a background thread that polls the supplied IOdometry at a fixed rate and "
      "propagates a particle cloud from the per-tick odometry delta. ``observe()`` injects "
      "sigma-weighted absolute pose observations for resync sites. The constructor calls "
      "``start()``; the destructor calls ``stop()`` and joins the worker thread.")
      .def(py::init([](std::shared_ptr<odometry::IOdometry> odometry,
                       const LocalizationConfig& config, const py::object& tableMap) {
             // Every conversion touching a Python object happens before the GIL is released.
             std::optional<map::WorldMap> worldMap;
             if (!tableMap.is_none()) worldMap = py::cast<map::WorldMap>(tableMap);
             auto shared = shareWithPythonOwner(std::move(odometry));
             std::shared_ptr<Localization> service;
             {
               const py::gil_scoped_release release;
               service =
                   std::make_shared<Localization>(std::move(shared), config, std::move(worldMap));
             }
             liveServices().add(service);
             return withGilReleasingDeleter(std::move(service));
           }),
           py::arg("odometry"), py::arg("config") = LocalizationConfig(),
           py::arg("table_map") = py::none())
      // Neither call may wait for the service lock while holding the GIL: observe() polls the
      // odometry under that lock, and a Python odometry needs the GIL to answer.
      .def(
          "get_pose",
          [](const Localization& service) {
            const py::gil_scoped_release release;
            return service.getPose();
          },
          "Snapshot of the current world pose. Thread-safe.")
      .def(
          "observe",
          [](Localization& service, const Observation& observation) {
            Observation copy = observation;  // taken with the GIL: other threads may edit it
            const py::gil_scoped_release release;
            service.observe(copy);
          },
          "Apply a sigma-weighted pose observation. Infinite-sigma axes are left untouched.",
          py::arg("observation"))
      .def("start", &Localization::start,
           "Idempotent. The constructor already calls this; tests may re-call.",
           py::call_guard<py::gil_scoped_release>())
      .def("stop", &Localization::stop,
           "Idempotent. Joins the worker thread. The destructor also calls this.",
           py::call_guard<py::gil_scoped_release>());

  // Runs before the interpreter starts finalizing, while tick threads can still take the GIL.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    const py::gil_scoped_release release;
    liveServices().stopAll();
  }));
}

}  // namespace libdrom::localization::python
