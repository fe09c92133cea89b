// Drives the localization service with a manual odometry source along a square and prints the
// fused pose next to the odometry as it goes.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <libdrom/localization/localization.hpp>
#include <libdrom/odometry/odometry.hpp>
#include <memory>
#include <thread>

int main() {
  using libdrom::foundation::Pose;
  namespace loc = libdrom::localization;

  auto odometry =
      std::make_shared<libdrom::odometry::ManualOdometry>(Pose{{0.3f, 0.3f, 0.0f}, 0.0f});
  loc::Localization service(odometry);

  // Half a metre along x, then along y, at about 0.25 m/s.
  Pose pose = odometry->getPose();
  for (int leg = 0; leg < 2; ++leg) {
    for (int step = 0; step < 20; ++step) {
      (leg == 0 ? pose.position.x : pose.position.y) += 0.025f;
      pose.heading = leg == 0 ? 0.0f : 1.5707964f;
      odometry->setPose(pose);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const Pose estimate = service.getPose();
      std::printf("odometry (%.3f, %.3f, %.3f)  estimate (%.3f, %.3f, %.3f)\n",
                  static_cast<double>(pose.position.x), static_cast<double>(pose.position.y),
                  static_cast<double>(pose.heading), static_cast<double>(estimate.position.x),
                  static_cast<double>(estimate.position.y), static_cast<double>(estimate.heading));
    }
  }

  // A soft snap at a known spot: x and y trusted to 5 mm, heading left alone.
  loc::Observation resync;
  resync.pose = Pose{{0.8f, 0.8f, 0.0f}, 0.0f};
  resync.sigma = {0.005, 0.005, INFINITY};
  service.observe(resync);
  const Pose estimate = service.getPose();
  std::printf("after resync at (0.800, 0.800): estimate (%.3f, %.3f, %.3f)\n",
              static_cast<double>(estimate.position.x), static_cast<double>(estimate.position.y),
              static_cast<double>(estimate.heading));
  return 0;
}
