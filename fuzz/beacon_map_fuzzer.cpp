// Parses arbitrary text as a beacon map document. Every failure must come out as a
// BeaconMapError naming the source, with what() "<source>: <field>: <problem>" (or
// "<source>: <problem>" for the document as a whole); anything else (a crash, a hang, another
// exception type) is a bug. A map that loads must hold what the format promises: finite posts
// with a radius above zero outside the table, and mirrored sides as long as the sides they
// mirror.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libdrom/map/beacon_map.hpp"

namespace map = libdrom::map;

namespace {

constexpr std::string_view kSource = "fuzz.beacons.json";

void check(const map::BeaconMapError& e) {
  const std::string_view what = e.what();
  if (e.source() != kSource) std::abort();
  const std::string prefix = std::string(kSource) + ": ";
  if (!what.starts_with(prefix)) std::abort();
  if (!e.field().empty() && !what.substr(prefix.size()).starts_with(e.field() + ": ")) {
    std::abort();
  }
  if (what.size() <= prefix.size() + (e.field().empty() ? 0 : e.field().size() + 2)) std::abort();
}

void check(const map::BeaconMap& beacons) {
  if (!(beacons.width_cm > 0) || !(beacons.height_cm > 0)) std::abort();
  for (const auto& side : beacons.sides) {
    if (beacons.side(side.name) != &side) std::abort();
    if (!side.mirror_of.empty()) {
      const map::BeaconSide* mirrored = beacons.side(side.mirror_of);
      if (mirrored == nullptr || mirrored->posts.size() != side.posts.size()) std::abort();
    }
    for (const auto& post : side.posts) {
      if (!std::isfinite(post.x_cm) || !std::isfinite(post.y_cm) || !(post.radius_cm > 0)) {
        std::abort();
      }
      const bool inside = post.x_cm > 0 && post.x_cm < beacons.width_cm && post.y_cm > 0 &&
                          post.y_cm < beacons.height_cm;
      if (inside) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    check(map::parseBeaconMap(text, kSource));
  } catch (const map::BeaconMapError& e) {
    check(e);
  }
  return 0;
}
