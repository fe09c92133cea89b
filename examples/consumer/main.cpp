/*
 * Runs one tick of the localization service on a 300 by 200 cm table, with odometry placed at x =
 * y = 0.5 m beforehand, and turns the resulting x into the exit status.
 */
#include <cstdio>
#include <libdrom/localization/localization.hpp>
#include <libdrom/map/world_map.hpp>
#include <libdrom/odometry/odometry.hpp>
#include <memory>

int main() {
  namespace loc = libdrom::localization;
  libdrom::map::WorldMap table;
  table.width_cm = 300.0f;
  table.height_cm = 200.0f;
  auto odometry = std::make_shared<libdrom::odometry::ManualOdometry>();
  loc::Localization service(odometry, loc::LocalizationConfig{}, table,
                            loc::Localization::manualStart);
  odometry->setPose({{0.5f, 0.5f, 0.0f}, 0.0f});
  service.tick();
  const auto pose = service.getPose();
  std::printf("%.3f %.3f\n", static_cast<double>(pose.position.x),
              static_cast<double>(pose.position.y));
  // 0.5 has an exact float form, so this comparison allows no rounding drift at all.
  return pose.position.x == 0.5f ? 0 : 1;
}
