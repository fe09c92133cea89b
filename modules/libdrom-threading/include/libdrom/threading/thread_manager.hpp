// -----------------------------------------------------------------------------
// File: thread_manager.hpp
// -----------------------------------------------------------------------------
//
// `ThreadManager` is a registry of named daemon threads. A daemon is a function
// taking a `std::stop_token`; it runs on a `std::jthread` of its own until it
// notices a stop request on that token, or until it returns by itself. Stopping
// is cooperative: the manager requests a stop and then joins. It never cancels
// or interrupts a thread, so every daemon function must check its token often
// enough to return once asked.
//
// There are two kinds of daemon:
//
//   * `add_daemon()` hands out a fresh id (1, 2, 3, ..., never reused, not reset
//     by `shutdown()`) and returns a `DaemonHandle` owning it. Emptying,
//     overwriting or destroying a live handle calls `stop_by_id()`.
//   * `add_persistent_daemon()` registers a daemon with id 0 and no handle. Only
//     `shutdown()` (or the daemon returning) ends it; `stop_by_id(0)` matches
//     nothing.
//
// Example:
//
//   DaemonHandle tick = ThreadManager::instance().add_daemon(
//       "tick", [](std::stop_token token) {
//         while (!token.stop_requested()) poll_once();
//       });
//   ...
//   tick = DaemonHandle();  // stops and joins the daemon
//
// Registry: one non-recursive `mutex` guards `daemons`, `next_id`, `shut_down`
// and `unjoined`. It is held for the whole of `add_daemon()` and
// `add_persistent_daemon()` (the thread is started under it, so a new daemon
// that calls into the manager right away waits for the call to return), and for
// the search, count and take-over of records in the other operations. It is
// never held while a stop is requested or a thread is joined, so a daemon that is
// winding down may still call the manager, and stop callbacks registered on a
// daemon's token may too. Records stay in registration order.
//
// Blocking:
//
//   * `stop_by_id()` removes the record and blocks until its thread has ended.
//   * `shutdown()` and the destructor block until every registered thread has
//     ended. All stop requests go out before the first join, so daemons wind
//     down side by side.
//   * `add_daemon()`, `add_persistent_daemon()` and `daemon_count()` wait only
//     for the registry lock (and for thread creation).
//
// Calls from a daemon's own thread: such a call cannot join that thread.
//
//   * `stop_by_id()` with the caller's own id only requests the stop and
//     returns. The record stays registered, like that of a daemon that returned
//     by itself, until `stop_by_id()` from another thread (usually the handle's
//     owner) or `shutdown()` removes and joins it. The owner therefore still gets
//     the guarantee that the thread has ended once its own stop returns.
//   * `shutdown()` stops and joins every other daemon, and keeps the caller's
//     record aside; a later `shutdown()` on another thread, or the destructor,
//     joins it. Only when the manager is destroyed on that very thread (for
//     example `exit()` called by a daemon) is that one thread detached.
//   * Two daemons that stop each other by id wait for each other forever; don't.
//
// After `shutdown()` the registry is empty and stays so: both `add_*` calls
// refuse, log a warning naming the daemon and never run the function.
//
// A daemon function that throws does not end the process: the exception is
// logged as an error with the daemon's name and the thread ends normally; its
// record stays until it is removed like any other finished daemon. A forced
// unwind (`pthread_exit()`) passes through untouched.
//
// Logging: the refusal warning is formatted and logged while `mutex` is held,
// so a log sink must not call back into the manager.
//
// Lifetimes: `instance()` returns a function-local static created on first use
// (thread-safe) and destroyed at normal process exit, which shuts it down; any
// daemon still registered then must be able to return. Other managers may be
// made and destroyed freely, but not destroyed while another thread is still
// inside one of their calls. A `DaemonHandle` holds a raw pointer to its manager
// and must not outlive it. Whatever a daemon function uses must outlive the
// daemon's join, i.e. its `stop_by_id()`, the manager's `shutdown()` or the
// manager's destruction.
//
// All members may be called from any thread, within the limits above. A failed
// lock of `mutex` surfaces as `std::system_error`; so does a failed thread start,
// which registers nothing but uses up the id it took.

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace libdrom::threading {

class ThreadManager;

// Owner's handle of one daemon. Moved, never copied; emptying, overwriting or
// destroying a live handle stops and joins its daemon.
class DaemonHandle {
 public:
  DaemonHandle() = default;
  DaemonHandle(ThreadManager* owner, std::uint64_t daemon_id) : manager(owner), id(daemon_id) {}
  DaemonHandle(DaemonHandle&& other) noexcept;
  // Stops the daemon held so far (if live), then takes over `other`'s daemon.
  DaemonHandle& operator=(DaemonHandle&& other) noexcept;
  DaemonHandle(const DaemonHandle&) = delete;
  DaemonHandle& operator=(const DaemonHandle&) = delete;
  ~DaemonHandle();

  bool live() const { return manager != nullptr && id != 0; }

  ThreadManager* manager = nullptr;
  std::uint64_t id = 0;
};

class ThreadManager {
 public:
  // One registered daemon; moved, never copied.
  struct Daemon {
    std::uint64_t id = 0;  // 0 for persistent daemons
    std::string name;
    std::jthread thread;
  };

  // The process-wide manager.
  static ThreadManager& instance();

  ThreadManager() = default;
  ThreadManager(const ThreadManager&) = delete;
  ThreadManager& operator=(const ThreadManager&) = delete;
  // Shuts the manager down; see the top of this file for calls from a daemon.
  ~ThreadManager();

  // Starts `function` on a new thread. Returns a live handle, or an empty one
  // after shutdown.
  DaemonHandle add_daemon(std::string name, std::function<void(std::stop_token)> function);
  // Starts `function` on a new thread with id 0; it ends at shutdown.
  void add_persistent_daemon(std::string name, std::function<void(std::stop_token)> function);
  // Removes the daemon with this id, requests its stop and joins it. Unknown
  // ids and 0 do nothing; the caller's own id only requests the stop.
  void stop_by_id(std::size_t id);
  // Registered records, persistent and finished-but-not-removed ones included.
  std::size_t daemon_count() const;
  // Refuses new daemons from now on, then stops and joins all registered ones.
  void shutdown();

 private:
  // Shared body of both add_* calls; returns the record's id, or nothing when
  // refused after shutdown.
  std::optional<std::uint64_t> start(std::string name,
                                     std::function<void(std::stop_token)> function,
                                     bool persistent);

  mutable std::mutex mutex;
  std::vector<Daemon> daemons;
  std::uint64_t next_id = 1;
  bool shut_down = false;
  // The record of the thread that ran the first shutdown() as a daemon; it
  // could not join itself.
  std::optional<Daemon> unjoined;
};

}  // namespace libdrom::threading
