#include "libdrom/threading/thread_manager.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "libdrom/foundation/logging.hpp"

namespace libdrom::threading {
namespace {

namespace logging = libdrom::foundation::logging;

constexpr const char* kLogSource = "/project/modules/libdrom-threading/src/thread_manager";
constexpr logging::Level kRefusalLevel{3};
constexpr logging::Level kFailureLevel{4};

void log_refusal(const std::string& name, bool persistent) {
  if (!logging::is_enabled_for(kRefusalLevel, kLogSource)) return;
  const fmt::string_view format =
      persistent ? "ThreadManager: refusing to start persistent daemon '{}' after shutdown"
                 : "ThreadManager: refusing to start daemon '{}' after shutdown";
  logging::log(kRefusalLevel, kLogSource, fmt::vformat(format, fmt::make_format_args(name)));
}

// Runs inside the thread body's handlers: a failure to log must not end the
// process either.
__attribute__((no_sanitize_undefined)) void log_failure(const std::string& name, const char* what) {
  try {
    if (!logging::is_enabled_for(kFailureLevel, kLogSource)) return;
    logging::log(kFailureLevel, kLogSource,
                 fmt::format("ThreadManager: daemon '{}' ended by an exception: {}", name, what));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

// A forced unwind carries no exception object, so binding the handler's reference looks like a
// null reference to UBSan; the handler only rethrows.
__attribute__((no_sanitize_undefined)) void run_daemon(
    const std::string& name, const std::function<void(std::stop_token)>& function,
    std::stop_token token) {
  try {
    function(std::move(token));
  } catch (abi::__forced_unwind&) {
    // pthread_exit() or an interpreter ending the thread: swallowing it aborts.
    throw;
  } catch (const std::exception& error) {
    log_failure(name, error.what());
  } catch (...) {
    log_failure(name, "unknown exception");
  }
}

}  // namespace

DaemonHandle::DaemonHandle(DaemonHandle&& other) noexcept
    : manager(std::exchange(other.manager, nullptr)), id(std::exchange(other.id, 0)) {}

DaemonHandle& DaemonHandle::operator=(DaemonHandle&& other) noexcept {
  if (this != &other) {
    if (live()) manager->stop_by_id(id);
    manager = std::exchange(other.manager, nullptr);
    id = std::exchange(other.id, 0);
  }
  return *this;
}

DaemonHandle::~DaemonHandle() {
  if (live()) manager->stop_by_id(id);
}

ThreadManager& ThreadManager::instance() {
  static ThreadManager manager;
  return manager;
}

ThreadManager::~ThreadManager() {
  shutdown();
  // Still set only when the manager dies on the thread that could not join
  // itself, e.g. exit() called by a daemon.
  if (unjoined && unjoined->thread.joinable()) unjoined->thread.detach();
}

DaemonHandle ThreadManager::add_daemon(std::string name,
                                       std::function<void(std::stop_token)> function) {
  const auto id = start(std::move(name), std::move(function), false);
  return id ? DaemonHandle(this, *id) : DaemonHandle();
}

void ThreadManager::add_persistent_daemon(std::string name,
                                          std::function<void(std::stop_token)> function) {
  start(std::move(name), std::move(function), true);
}

std::optional<std::uint64_t> ThreadManager::start(std::string name,
                                                  std::function<void(std::stop_token)> function,
                                                  bool persistent) {
  const std::lock_guard lock(mutex);
  if (shut_down) {
    log_refusal(name, persistent);
    return std::nullopt;
  }
  // Room first, so that once the thread runs the append cannot fail and leave
  // a thread nobody owns.
  if (daemons.size() == daemons.capacity()) {
    daemons.reserve(std::max<std::size_t>(4, 2 * daemons.size()));
  }
  auto body = [thread_name = name, function = std::move(function)](std::stop_token token) {
    run_daemon(thread_name, function, std::move(token));
  };
  const std::uint64_t id = persistent ? 0 : next_id++;
  std::jthread thread(std::move(body));
  daemons.push_back(Daemon{id, std::move(name), std::move(thread)});
  return id;
}

void ThreadManager::stop_by_id(std::size_t id) {
  // Persistent daemons all carry 0; only shutdown ends them.
  if (id == 0) return;
  Daemon record;
  bool own_thread = false;
  std::stop_source own_stop{std::nostopstate};
  {
    const std::lock_guard lock(mutex);
    const auto found = std::find_if(daemons.begin(), daemons.end(),
                                    [id](const Daemon& daemon) { return daemon.id == id; });
    if (found == daemons.end()) return;
    own_thread = found->thread.get_id() == std::this_thread::get_id();
    if (own_thread) {
      // A thread cannot join itself. Leave the record registered so that the
      // owner's stop from outside still waits for the thread to end.
      own_stop = found->thread.get_stop_source();
    } else {
      record = std::move(*found);
      daemons.erase(found);
    }
  }
  // Stop callbacks run right here; they may call back into the manager.
  if (own_thread) {
    own_stop.request_stop();
    return;
  }
  record.thread.request_stop();
  if (record.thread.joinable()) record.thread.join();
}

std::size_t ThreadManager::daemon_count() const {
  const std::lock_guard lock(mutex);
  return daemons.size();
}

void ThreadManager::shutdown() {
  const auto self = std::this_thread::get_id();
  std::vector<Daemon> taken;
  {
    const std::lock_guard lock(mutex);
    if (!shut_down) {
      shut_down = true;
      taken.swap(daemons);
    } else if (unjoined && unjoined->thread.get_id() != self) {
      // Left by a first shutdown that ran on that daemon's own thread.
      taken.push_back(std::move(*unjoined));
      unjoined.reset();
    } else {
      return;
    }
  }
  for (Daemon& daemon : taken) daemon.thread.request_stop();
  Daemon* own = nullptr;
  for (Daemon& daemon : taken) {
    if (daemon.thread.get_id() == self) {
      own = &daemon;
    } else if (daemon.thread.joinable()) {
      daemon.thread.join();
    }
  }
  if (own != nullptr) {
    const std::lock_guard lock(mutex);
    unjoined.emplace(std::move(*own));
  }
}

}  // namespace libdrom::threading
