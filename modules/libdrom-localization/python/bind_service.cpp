/*
 * Exposes the localization service to Python and settles when the GIL is held while it is built,
 * used and stopped. The service's worker thread polls an odometry that may itself be written in
 * Python, so calls that can wait for that thread or its lock run with the GIL released. Arguments
 * are converted before the release and results after it. A new service is also recorded for
 * shutdown, so that it can be stopped when the interpreter exits.
 */
#include <memory>
#include <optional>
#include <utility>

#include "bindings.hpp"
#include "conversions.hpp"
#include "libdrom/localization/localization.hpp"
#include "service_holder.hpp"

namespace py = pybind11;

namespace libdrom::localization::python {

void bindLocalization(py::module_& m) {
  py::class_<Localization, std::shared_ptr<Localization>> service(
      m, "Localization",
      "Thread-safe particle-filter localization service.\n\n"
      "Owns a background thread that polls the supplied IOdometry at a fixed rate and "
      "propagates a particle cloud from the per-tick odometry delta. ``observe()`` injects "
      "sigma-weighted absolute pose observations for resync sites. The constructor calls "
      "``start()``; the destructor calls ``stop()`` and joins the worker thread.");
  service
      .def(py::init([](std::shared_ptr<odometry::IOdometry> odometry,
                       const LocalizationConfig& config, const py::object& tableMap) {
             // Every conversion touching a Python object happens before the GIL is released.
             auto worldMap = tableMapFromObject(tableMap, TableNames::Refused);
             // The argument is moved from, so only shared may be used from here on.
             auto shared = shareWithPythonOwner(std::move(odometry));
             std::shared_ptr<Localization> service;
             {
               // The constructor starts the worker, which may need the GIL for its first poll. The
               // pointer is declared outside the braces so that it outlives them, and the GIL is
               // held again for the steps that follow.
               const py::gil_scoped_release release;
               service =
                   std::make_shared<Localization>(std::move(shared), config, std::move(worldMap));
             }
             // Must precede the return, which moves the pointer away and would leave nothing to
             // record.
             LiveServices<Localization>::instance().add(service);
             return withGilReleasingDeleter(std::move(service));
           }),
           py::arg("odometry"), py::arg("config") = LocalizationConfig(),
           py::arg("table_map") = py::none())
      // Neither call may wait for the service lock while holding the GIL: observe() polls the
      // odometry under that lock, and a Python odometry needs the GIL to answer.
      .def(
          "get_pose",
          [](const Localization& service) {
            // The pose is returned by value and becomes a Python object only after this lambda
            // ends, when the GIL is held again.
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
  defWaitForTicks(service);

  // Workers have to stop while Python can still run code: one that asked for the GIL during
  // interpreter shutdown could hang or be ended abruptly.
  LiveServices<Localization>::stopAllAtExit();
}

}  // namespace libdrom::localization::python
