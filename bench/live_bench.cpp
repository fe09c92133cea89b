// What the live server costs the tick: a service's tick() at N particles without a recorder and
// with a LiveServer as its recorder (the copy into the ring, and at 20 Hz of the cloud). The
// server thread's encoding and sending run beside it; bench/live.py measures those with clients.
//
//   live_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "libdrom/live/live_server.hpp"
#include "libdrom/localization/localization.hpp"
#include "libdrom/odometry/odometry.hpp"

namespace {

using libdrom::foundation::Pose;
using libdrom::localization::Localization;
using libdrom::localization::LocalizationConfig;
using libdrom::odometry::ManualOdometry;

std::vector<Pose> circle() {
  std::vector<Pose> path;
  for (int i = 0; i < 1000; ++i) {
    const double a = 2.0 * 3.141592653589793 * i / 1000.0;
    path.push_back(Pose{{static_cast<float>(1.5 + 0.5 * std::cos(a)),
                         static_cast<float>(1.0 + 0.5 * std::sin(a)), 0.0f},
                        static_cast<float>(a + 1.5707963)});
  }
  return path;
}

// range(0): particles; range(1): 1 with the live server attached.
void BM_TickWithLiveServer(benchmark::State& state) {
  const auto path = circle();
  auto odometry = std::make_shared<ManualOdometry>(path[0]);
  LocalizationConfig config;
  config.particle_count = static_cast<std::int32_t>(state.range(0));
  Localization service(odometry, config, std::nullopt, Localization::manualStart);
  std::shared_ptr<libdrom::live::LiveServer> server;
  if (state.range(1) != 0) {
    server = std::make_shared<libdrom::live::LiveServer>();
    service.setRecorder(server);
  }
  service.tick();
  std::size_t k = 1;
  for (auto _ : state) {
    odometry->setPose(path[k]);
    service.tick();
    if (++k == path.size()) k = 0;
  }
  benchmark::DoNotOptimize(service.getPose());
  if (server) {
    service.setRecorder(nullptr);
    state.counters["dropped"] = static_cast<double>(server->stats().events_dropped);
  }
}

}  // namespace

BENCHMARK(BM_TickWithLiveServer)->Args({128, 0})->Args({128, 1})->Args({1024, 0})->Args({1024, 1});
BENCHMARK_MAIN();
