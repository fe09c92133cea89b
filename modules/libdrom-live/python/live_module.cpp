// velmor.live: watch a service live in the robotics viewer or on the server's own page, and
// play a recording back the same way.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "libdrom/live/live_server.hpp"
#include "libdrom/live/recording_document.hpp"
#include "libdrom/live/tee_recorder.hpp"
#include "libdrom/localization/estimator.hpp"
#include "libdrom/localization/localization.hpp"
#include "libdrom/mcap/mcap.hpp"

namespace py = pybind11;

namespace libdrom::live::python {
namespace {

using localization::Estimator;
using localization::Localization;
using localization::LocalizationRecorder;

// The Python face of one LiveServer: the service it is attached to (if any), the recording it
// plays (if any). It is itself a LocalizationRecorder, so a lock-step loop over velmor.filter
// can report its steps to it.
class Live final : public libdrom::localization::ForwardingRecorder {
 public:
  // Starts the server with the GIL released. The release object lives inside the try block, so
  // unwinding takes the GIL back before a handler runs, and the handlers can then raise Python
  // errors. Bad options become ValueError, a failed bind OSError.
  explicit Live(LiveServerOptions options) {
    try {
      const py::gil_scoped_release release;
      server_ = std::make_shared<LiveServer>(std::move(options));
    } catch (const std::invalid_argument& error) {
      throw py::value_error(error.what());
    } catch (const std::runtime_error& error) {
      PyErr_SetString(PyExc_OSError, error.what());
      throw py::error_already_set();
    }
  }

  // The last reference may be dropped by a thread with or without the GIL, or after the
  // interpreter has ended. Releasing the GIL is valid only for a thread that holds it, hence the
  // check. The body must stop the player before any member is destroyed, since the player thread
  // uses the mutex, the condition variable and the server.
  ~Live() override {
    if (Py_IsInitialized() != 0 && PyGILState_Check() != 0) {
      const py::gil_scoped_release release;
      stop();
    } else {
      stop();
    }
  }

  LocalizationRecorder& forwardTo() override { return *server_; }

  // Called without the GIL.
  template <class Service>
  void attachTo(const std::shared_ptr<Service>& service,
                std::shared_ptr<LocalizationRecorder> also) {
    // The service gets the LiveServer, not this object, so it does not keep this object alive:
    // dropping the last Python reference still runs the destructor, which detaches.
    std::shared_ptr<LocalizationRecorder> recorder = server_;
    if (also) recorder = std::make_shared<TeeRecorder>(std::vector{recorder, also});
    service->setRecorder(recorder);
    // A weak reference keeps this object from prolonging the service's life; if the service is
    // already gone when stop() runs, there is nothing to detach.
    std::weak_ptr<Service> weak = service;
    // Set only after setRecorder() has returned, so if that throws, stop() has nothing to undo.
    // Detaching clears the service's single recorder, so it removes a whole tee at once.
    detach_ = [weak] {
      if (auto s = weak.lock()) s->setRecorder(nullptr);
    };
  }

  // Called without the GIL.
  void play(RecordingView view, double speed, bool loop) {
    leftOut_ = view.left_out;
    leftOutReason_ = view.first_problem;
    // Built while the view still owns its messages, which the next step moves out. The limit of 5
    // clouds per second thins this document only; the playback below publishes every message.
    server_->setRecordingDocument(recordingDocument(view.messages, 5.0, view.left_out));
    std::vector<ViewerMessage> messages = std::move(view.messages);
    // Call play() at most once per object: assigning to a std::thread that is still joinable ends
    // the process. The thread owns the messages but borrows this object, which is why stop() joins
    // it.
    player_ = std::thread([this, messages = std::move(messages), speed, loop] {
      do {
        // Taken anew for each pass, so a looped recording starts again at its first message with
        // its original spacing.
        const auto start = std::chrono::steady_clock::now();
        const std::uint64_t first = messages.empty() ? 0 : messages.front().time;
        for (const ViewerMessage& m : messages) {
          // Each deadline is measured from the start of the pass, so small delays do not add up.
          // With a first message at 1,000,000,000 ns, one at 3,000,000,000 ns and speed 2, the
          // difference of 2,000,000,000 ns halves to 1 second after the start. The unsigned
          // subtraction relies on the messages being in time order.
          const auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                       static_cast<double>(m.time - first) / speed));
          std::unique_lock lock(playerMutex_);
          // Returns the predicate's value: true means stop() was called, false that the message is
          // due. A deadline already past does not sleep, but the stop flag is still checked.
          if (playerWake_.wait_until(lock, due, [&] { return stopPlayer_; })) return;
          // Publishing happens without the mutex, so stop() and finished() never wait for it.
          lock.unlock();
          // A replay faster than the clients read waits for room instead of skipping.
          while (!server_->publish(m.channel, m.time, m.message)) {
            // publish() returned false because its queue is full, so the same message is tried
            // again after 5 ms, or the thread ends at once if stop() wakes it.
            std::unique_lock wait(playerMutex_);
            if (playerWake_.wait_for(wait, std::chrono::milliseconds(5),
                                     [&] { return stopPlayer_; })) {
              return;
            }
          }
        }
        // This lock ends with the loop body, before the loop condition calls stopRequested(),
        // which locks the same non-recursive mutex. The flag is set after the first full pass and
        // stays set while looping; a playback stopped midway does not set it.
        const std::lock_guard lock(playerMutex_);
        finished_ = true;
      } while (loop && !stopRequested());
    });
  }

  // Takes playerMutex_ itself, so the caller must not already hold it.
  bool stopRequested() {
    const std::lock_guard lock(playerMutex_);
    return stopPlayer_;
  }

  bool finished() {
    const std::lock_guard lock(playerMutex_);
    return finished_;
  }

  // Called without the GIL. Idempotent.
  void stop() {
    {
      // Setting the flag under the mutex means the player cannot check it, find it false and then
      // miss the notification before it falls asleep.
      const std::lock_guard lock(playerMutex_);
      stopPlayer_ = true;
    }
    playerWake_.notify_all();
    // The player goes first, because it publishes to the server stopped below. There is no thread
    // to join for a live service or on a repeated call.
    if (player_.joinable()) player_.join();
    if (detach_) {
      // Moved out and cleared before it runs, so a later stop() does not detach again and clear a
      // recorder that someone else has attached since. The explicit null is needed because a
      // moved-from std::function may still hold a target.
      auto detach = std::move(detach_);
      detach_ = nullptr;
      detach();
    }
    // Comes after detaching, so the service has let go of the server before its connections close.
    if (server_) server_->stop();
  }

  LiveServer& server() { return *server_; }
  std::size_t leftOut() const { return leftOut_; }
  const std::string& leftOutReason() const { return leftOutReason_; }

 private:
  // Shared with the attached service or its tee. The constructor either sets it or throws, so the
  // other methods can dereference it.
  std::shared_ptr<LiveServer> server_;
  std::function<void()> detach_;
  std::thread player_;
  // Guards stopPlayer_ and finished_, which the player thread shares with callers.
  std::mutex playerMutex_;
  std::condition_variable playerWake_;
  bool stopPlayer_ = false;
  bool finished_ = false;
  // This and the reason are written by play() before the player thread starts and before Python
  // receives the object, so they are read without a lock.
  std::size_t leftOut_ = 0;
  std::string leftOutReason_;
};

LiveServerOptions makeOptions(const std::string& host, int port, double cloudHz,
                              std::size_t maxClients, std::size_t maxHandshakes,
                              std::vector<libdrom::map::BeaconPost> beacons = {}) {
  // The port comes in as an int so that a bad value can be reported: narrowed to 16 bits first,
  // 70000 would silently become 4464. The other values pass through unchecked here; the server's
  // constructor rejects bad ones.
  if (port < 0 || port > 65535) {
    throw py::value_error("port must be in [0, 65535] (0: any free port), not " +
                          std::to_string(port));
  }
  LiveServerOptions options;
  options.host = host;
  options.port = static_cast<std::uint16_t>(port);
  options.cloud_hz = cloudHz;
  options.max_clients = maxClients;
  options.max_handshakes = maxHandshakes;
  options.beacon_posts = std::move(beacons);
  return options;
}

std::shared_ptr<Live> serve(const py::object& service, int port, const std::string& host,
                            const std::shared_ptr<LocalizationRecorder>& recorder, double cloudHz,
                            std::size_t maxClients, std::size_t maxHandshakes,
                            std::vector<libdrom::map::BeaconPost> beacons) {
  // At most one of these two is set, and both stay null when the service is None. The casts touch
  // Python objects, so they are done while the GIL is held.
  std::shared_ptr<Localization> localization;
  std::shared_ptr<Estimator> estimator;
  if (!service.is_none()) {
    try {
      localization = service.cast<std::shared_ptr<Localization>>();
    } catch (const py::cast_error&) {
      try {
        estimator = service.cast<std::shared_ptr<Estimator>>();
      } catch (const py::cast_error&) {
        throw py::type_error(
            "serve needs a velmor.localization.Localization, a velmor.estimator.Estimator or "
            "None, not " +
            std::string(py::str(service.get_type().attr("__name__"))));
      }
    }
  }
  // Made with the GIL held, as Live's constructor releases it itself.
  auto live = std::make_shared<Live>(
      makeOptions(host, port, cloudHz, maxClients, maxHandshakes, std::move(beacons)));
  // Declared after `live`, so if attaching throws, the GIL is taken back before `live` is
  // destroyed.
  const py::gil_scoped_release release;
  // Attaching takes the service lock, which a tick may hold while it waits for the GIL.
  if (localization) live->attachTo(localization, recorder);
  if (estimator) live->attachTo(estimator, recorder);
  return live;
}

std::shared_ptr<Live> serveRecording(const std::filesystem::path& path, int port,
                                     const std::string& host, double speed, bool loop,
                                     std::size_t maxClients) {
  // The negated comparison also rejects NaN, for which every ordered comparison is false. Zero
  // must be refused because play() divides by the speed.
  if (!(speed > 0.0) || !std::isfinite(speed) || speed > 1000.0) {
    throw py::value_error("speed must be a number in (0, 1000], not " + std::to_string(speed));
  }
  RecordingView view;
  std::optional<std::string> corrupt;
  std::optional<std::string> unreadable;
  {
    // Python errors are raised once the GIL is back.
    const py::gil_scoped_release release;
    // The format error is caught first, so a malformed file is reported as a ValueError whether or
    // not that type derives from std::runtime_error.
    try {
      view = readRecordingView(path);
    } catch (const mcap::McapFormatError& error) {
      corrupt = path.string() + ": not a readable recording: " + error.what();
    } catch (const std::runtime_error& error) {
      unreadable = error.what();
    }
  }
  if (corrupt) throw py::value_error(*corrupt);
  if (unreadable) {
    PyErr_SetString(PyExc_OSError, unreadable->c_str());
    throw py::error_already_set();
  }
  // Reached only once the file has been read, so a bad recording never opens a port.
  auto live = std::make_shared<Live>(
      makeOptions(host, port, 20.0, maxClients, LiveServerOptions{}.max_handshakes));
  const py::gil_scoped_release release;
  // Builds the page's document, then returns as soon as the player thread is running; playback
  // continues in the background.
  live->play(std::move(view), speed, loop);
  return live;
}

// Creates Python objects, so the caller must hold the GIL. The keys repeat the field names and are
// what scripts read, so renaming one breaks them.
py::dict statsDict(const LiveServer::Stats& s) {
  py::dict out;
  out["clients"] = s.clients;
  out["clients_refused"] = s.clients_refused;
  out["inputs"] = s.inputs;
  out["events_dropped"] = s.events_dropped;
  out["clouds_skipped"] = s.clouds_skipped;
  out["messages_sent"] = s.messages_sent;
  out["messages_dropped"] = s.messages_dropped;
  out["bytes_sent"] = s.bytes_sent;
  out["client_errors"] = s.client_errors;
  out["http_requests"] = s.http_requests;
  out["handshakes_dropped"] = s.handshakes_dropped;
  out["accept_pauses"] = s.accept_pauses;
  return out;
}

}  // namespace
}  // namespace libdrom::live::python

PYBIND11_MODULE(live, m) {
  using namespace libdrom::live::python;
  using libdrom::live::LiveServerOptions;
  m.doc() =
      "Watching a service live: a WebSocket server in the robotics viewer's protocol "
      "(foxglove.websocket.v1 / foxglove.sdk.v1) with a page of its own on the same port, and "
      "the same for a recording played back.";
  // pybind11 must already know a base class when a derived one is registered, so these imports
  // have to come before the class below, which names LocalizationRecorder as its base.
  py::module_::import("velmor.foundation");
  py::module_::import("velmor.localization");
  py::module_::import("velmor.filter");
  py::module_::import("velmor.estimator");

  // Supplies the Python default arguments below, so they follow the C++ defaults without being
  // written twice.
  const LiveServerOptions d;
  py::class_<Live, libdrom::localization::LocalizationRecorder, std::shared_ptr<Live>>(
      m, "LiveServer",
      "A running live server. Open url in a browser for the page, or connect the robotics "
      "viewer to ws://host:port. Read-only: viewers cannot change the service. stop() (or "
      "leaving a with block) detaches it from its service and closes every connection. For a "
      "lock-step loop over velmor.filter, pass it as the recorder of the tracker's steps after "
      "calling attached(filter, tracker).")
      .def_property_readonly(
          "port", [](Live& self) { return self.server().port(); }, "The bound port.")
      .def_property_readonly("host", [](Live& self) { return self.server().options().host; })
      .def_property_readonly(
          "url",
          [](Live& self) {
            return "http://" + self.server().options().host + ":" +
                   std::to_string(self.server().port()) + "/";
          },
          "The page's address.")
      .def_property_readonly("stopped", [](Live& self) { return self.server().stopped(); })
      .def_property_readonly(
          "left_out", [](Live& self) { return self.leftOut(); },
          "Messages of a played recording left out as not drawable (bad JSON, or not of their "
          "channel's schema); 0 for a live service.")
      .def_property_readonly(
          "left_out_reason", [](Live& self) { return self.leftOutReason(); },
          "Why the first of them was left out (empty when none was).")
      .def_property_readonly(
          "finished", [](Live& self) { return self.finished(); },
          "A played recording reached its end (False for a live service).")
      .def(
          "stats", [](Live& self) { return statsDict(self.server().stats()); },
          "Counters as a dict: clients, clients_refused, inputs, events_dropped, "
          "clouds_skipped, messages_sent, messages_dropped (by slow clients' full queues), "
          "bytes_sent, client_errors, http_requests, handshakes_dropped (connections closed before "
          "finishing their request, for room or time), accept_pauses (for want of descriptors).")
      .def(
          "attached",
          [](Live& self, const libdrom::localization::ParticleFilter& filter,
             const libdrom::localization::OdometryTracker& tracker) {
            // The arguments are already converted to C++ references here and the caller keeps them
            // alive, so the call itself needs no GIL.
            const py::gil_scoped_release release;
            self.attached(filter, tracker);
          },
          py::arg("filter"), py::arg("tracker"),
          "Shows a filter driven from Python: call once before its first step, then pass this "
          "server as the recorder of tracker.apply() and tracker.observe().")
      .def(
          "stop",
          [](Live& self) {
            // stop() joins threads and detaching takes the service lock. Holding the GIL here
            // could deadlock with a tick that has that lock and waits for the GIL.
            const py::gil_scoped_release release;
            self.stop();
          },
          "Detaches from the service, stops a playback and closes every connection. Idempotent.")
      .def("__enter__", [](const std::shared_ptr<Live>& self) { return self; })
      .def(
          "__exit__",
          [](Live& self, const py::object&, const py::object&, const py::object&) {
            // Returns nothing, which Python sees as None, so an exception raised inside the with
            // block still propagates.
            const py::gil_scoped_release release;
            self.stop();
          },
          py::arg("type"), py::arg("value"), py::arg("traceback"))
      .def("__repr__", [](Live& self) {
        return "<velmor.live.LiveServer http://" + self.server().options().host + ":" +
               std::to_string(self.server().port()) + "/" +
               (self.server().stopped() ? " stopped>" : ">");
      });

  m.def(
      "serve", &serve, py::arg("service"), py::arg("port") = 0, py::arg("host") = d.host,
      py::arg("recorder") = nullptr, py::kw_only(), py::arg("cloud_hz") = d.cloud_hz,
      py::arg("max_clients") = d.max_clients, py::arg("max_handshakes") = d.max_handshakes,
      py::arg("beacons") = std::vector<libdrom::map::BeaconPost>{},
      "Serves a running service (velmor.localization.Localization or "
      "velmor.estimator.Estimator; None: a lock-step filter reports to the server itself) on "
      "host:port (port 0: any free port, see .port). Listens on the loopback interface unless "
      "host names another address. At most max_clients viewers; at most max_handshakes connections "
      "still sending their request (the oldest is closed for a new one). With recorder (a "
      "velmor.record.Recorder) the service "
      "records to it as well; a service takes one recorder, so this replaces one attached "
      "before, and stop() finishes it too. beacons, a list of velmor.map.BeaconPost (a "
      "BeaconMap side's posts), are drawn with each lidar scan. OSError when the port cannot be "
      "bound, ValueError for a bad option.");
  m.def(
      "tee",
      [](std::vector<std::shared_ptr<libdrom::localization::LocalizationRecorder>> recorders) {
        try {
          // Returned as the base type, since TeeRecorder gets no Python class of its own here. Its
          // constructor refuses null entries as well as an empty list, and both end as ValueError.
          return std::shared_ptr<libdrom::localization::LocalizationRecorder>(
              std::make_shared<libdrom::live::TeeRecorder>(std::move(recorders)));
        } catch (const std::invalid_argument& error) {
          throw py::value_error(error.what());
        }
      },
      py::arg("recorders"),
      "One recorder that hands every step on to each of `recorders` in turn (a flight recorder "
      "and a live server, say), for a filter driven from Python. ValueError for an empty list.");
  // Everything after `host` must be passed by name. When a playback without loop ends, only the
  // player thread finishes; the server keeps serving until stop() or until the object is
  // destroyed.
  m.def("serve_recording", &serveRecording, py::arg("path"), py::arg("port") = 0,
        py::arg("host") = d.host, py::kw_only(), py::arg("speed") = 1.0, py::arg("loop") = false,
        py::arg("max_clients") = d.max_clients,
        "Plays a flight recording's viewer messages live at speed times real time (viewers "
        "connected then see it as if live), and offers all of them at /recording.json for the "
        "page's timeline. OSError for an unreadable file, ValueError for a corrupt one.");
}
