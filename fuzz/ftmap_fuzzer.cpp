// Feeds arbitrary text to the ftmap parser. A malformed map may raise FtmapParseError or a YAML
// library error; anything else (a crash, a hang, another exception type) is a bug.

#include <yaml-cpp/exceptions.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libdrom/map/world_map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  libdrom::map::WorldMap map;
  try {
    map.parseFtmap(text);
  } catch (const libdrom::map::FtmapParseError&) {
  } catch (const YAML::Exception&) {
  }
  // Whatever the parse left behind must stay queryable.
  (void)map.distanceToNearestWall(10.0f, 10.0f);
  (void)map.isOnLine(10.0f, 10.0f);
  (void)map.walls();
  return 0;
}
