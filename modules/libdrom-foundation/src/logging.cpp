/*
 * Filters messages by a process-wide threshold, then passes each one that gets through to the taps
 * and on to either the installed sink or stderr. The threshold is an atomic read before any
 * locking, so a dropped message never waits on the mutex. Sink, taps and the next tap id share one
 * mutex, which also keeps messages from interleaving.
 */
#include "libdrom/foundation/logging.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace libdrom::foundation::logging {
namespace {

std::atomic<int> g_threshold{static_cast<int>(Level::info)};

struct SinkSlot {
  std::mutex mutex;
  Sink sink;
  std::vector<std::pair<std::uint64_t, Sink>> taps;
  std::uint64_t nextTap = 1;
};

// Built on first use, so logging from another file's static initializer finds a constructed mutex.
SinkSlot& sink_slot() {
  static SinkSlot slot;
  return slot;
}

}  // namespace

std::string_view level_name(Level level) {
  static constexpr std::array<std::string_view, 6> names{"trace",   "debug", "info",
                                                         "warning", "error", "critical"};
  const auto index = static_cast<int>(level);
  // A Level cast from an out-of-range integer, such as 6 or -1, gives "unknown" instead of
  // indexing past the array.
  return index >= 0 && index < static_cast<int>(names.size()) ? names[static_cast<size_t>(index)]
                                                              : std::string_view{"unknown"};
}

std::string_view component_name(std::string_view name) {
  constexpr std::string_view kLibrary = "/modules/libdrom-";
  const auto at = name.find(kLibrary);
  if (at == std::string_view::npos) return name;
  const std::string_view rest = name.substr(at + kLibrary.size());
  // With no further slash, find() gives npos and substr() keeps the whole rest.
  const std::string_view component = rest.substr(0, rest.find('/'));
  return component.empty() ? name : component;
}

bool is_enabled_for(Level level, const char* /*name*/) {
  return static_cast<int>(level) >= g_threshold.load(std::memory_order_relaxed);
}

void log(Level level, const char* name, std::string_view message) {
  if (!is_enabled_for(level, name)) return;
  // A string_view must not be built from a null pointer, so a null name becomes an empty one.
  const std::string_view source = name != nullptr ? std::string_view{name} : std::string_view{};
  auto& slot = sink_slot();
  const std::lock_guard lock(slot.mutex);
  // Taps run before the sink branch because that branch returns early.
  for (const auto& [id, tap] : slot.taps) tap(level, source, message);
  if (slot.sink) {
    slot.sink(level, source, message);
    return;
  }
  const auto label = level_name(level);
  const auto component = component_name(source);
  // The views need not end in a null byte, hence the explicit lengths.
  std::fprintf(stderr, "[%.*s] %.*s: %.*s\n", static_cast<int>(label.size()), label.data(),
               static_cast<int>(component.size()), component.data(),
               static_cast<int>(message.size()), message.data());
}

void set_level(Level threshold) {
  g_threshold.store(static_cast<int>(threshold), std::memory_order_relaxed);
}

Level level() {
  return static_cast<Level>(g_threshold.load(std::memory_order_relaxed));
}

Sink set_sink(Sink sink) {
  auto& slot = sink_slot();
  const std::lock_guard lock(slot.mutex);
  return std::exchange(slot.sink, std::move(sink));
}

std::uint64_t add_tap(Sink tap) {
  auto& slot = sink_slot();
  const std::lock_guard lock(slot.mutex);
  const std::uint64_t id = slot.nextTap++;
  slot.taps.emplace_back(id, std::move(tap));
  return id;
}

void remove_tap(std::uint64_t id) {
  auto& slot = sink_slot();
  const std::lock_guard lock(slot.mutex);
  // An unknown id removes nothing. The lock waits out a log() in progress, so the tap is not
  // called after this returns.
  std::erase_if(slot.taps, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace libdrom::foundation::logging
