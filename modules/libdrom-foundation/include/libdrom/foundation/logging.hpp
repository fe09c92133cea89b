#pragma once
// Minimal process-wide logging: callers ask is_enabled_for() before formatting, then log().
// Messages go to stderr unless a sink is installed; all functions are thread-safe.
//
// A name is either a component ("localization", "localization.recorder") or, for the callers
// that log under their source folder, a path: stderr shows the component in either case, so a
// line reads "[warning] threading: ..." wherever the library was built. Sinks and taps get
// the name as it was logged.

#include <cstdint>
#include <functional>
#include <string_view>

namespace libdrom::foundation::logging {

enum class Level : int { trace = 0, debug = 1, info = 2, warning = 3, error = 4, critical = 5 };

// Receives every enabled message; `name` identifies the logging source.
using Sink = std::function<void(Level level, std::string_view name, std::string_view message)>;

bool is_enabled_for(Level level, const char* name);
void log(Level level, const char* name, std::string_view message);

// Messages below the threshold are dropped; the default threshold is info.
void set_level(Level threshold);
Level level();

// Replaces the sink and returns the previous one; an empty sink restores stderr output.
// The sink is called under the logger's lock, so it must not log itself.
Sink set_sink(Sink sink);

// Also hands every enabled message to `tap`, whatever the sink, until remove_tap(id) with the
// id returned. Taps are called under the logger's lock too and must not log themselves.
std::uint64_t add_tap(Sink tap);
void remove_tap(std::uint64_t id);

std::string_view level_name(Level level);

// The component a name stands for: for a source path, the library folder without its
// "libdrom-" prefix (".../modules/libdrom-threading/src/thread_manager" is "threading");
// any other name as it is.
std::string_view component_name(std::string_view name);

}  // namespace libdrom::foundation::logging
