// Runs the service on its own tick thread for a while and reports what it costs the process and
// how well it keeps its pace.
//
//   live_service_bench [--seconds S] [--particles N] [--period-ms P]
//
// CPU share: getrusage(RUSAGE_SELF) user + system time over wall time, for the whole process
// (the tick thread and the main thread that moves the odometry), as a share of one core.
// Pacing comes from the odometry's poll times, one poll per tick pass:
//   - period: (last poll - first poll) / (polls - 1);
//   - gap lateness of tick i: max(0, (t_i - t_(i-1)) - period), how much an interval overran;
//   - grid lateness of tick i: max(0, t_i - (t_0 + i * period)). The loop re-bases its
//     schedule after a late pass instead of catching up, so one late pass shifts every later
//     grid lateness; the gap figure is the one that describes single ticks.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libdrom/localization/localization.hpp"
#include "libdrom/odometry/odometry.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using libdrom::foundation::Pose;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

void usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--seconds S] [--particles N] [--period-ms P]\n", program);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10.0;
  int particles = 128;
  int periodMs = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 < argc && arg == "--seconds") {
      seconds = std::atof(argv[++i]);
    } else if (i + 1 < argc && arg == "--particles") {
      particles = std::atoi(argv[++i]);
    } else if (i + 1 < argc && arg == "--period-ms") {
      periodMs = std::atoi(argv[++i]);
    } else {
      usage(argv[0]);
      return 2;
    }
  }
  if (!(seconds > 0.0) || particles <= 0 || periodMs <= 0) {
    usage(argv[0]);
    return 2;
  }

  const Pose start{{1.5f, 1.0f, 0.0f}, 0.0f};
  auto odometry = std::make_shared<libdrom::odometry::ManualOdometry>(start);
  odometry->recordPollTimes(true);

  libdrom::localization::LocalizationConfig config;
  config.particle_count = particles;
  config.tick_period_ms = periodMs;

  const double cpuBefore = cpuSeconds();
  const auto wallBefore = Clock::now();
  {
    libdrom::localization::Localization service(odometry, config);
    // 0.1 m/s on a 0.5 m circle, updated at 50 Hz so the mover stays cheap.
    const auto end = wallBefore + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
    Pose pose = start;
    while (Clock::now() < end) {
      const double t = std::chrono::duration<double>(Clock::now() - wallBefore).count();
      const double a = 0.2 * t;
      pose.position.x = static_cast<float>(1.0 + 0.5 * std::cos(a));
      pose.position.y = static_cast<float>(1.0 + 0.5 * std::sin(a));
      pose.heading = static_cast<float>(libdrom::localization::wrapAngle(a + 1.5707963267948966));
      odometry->setPose(pose);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    service.stop();
  }
  const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
  const double cpu = cpuSeconds() - cpuBefore;

  const auto polls = odometry->pollTimes();
  if (polls.size() < 2) {
    std::fprintf(stderr, "only %zu tick(s) recorded\n", polls.size());
    return 1;
  }
  const double periodNs = static_cast<double>(periodMs) * 1e6;
  auto ns = [](Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); };
  std::vector<double> gapLateness, gridLateness;
  double maxGap = 0.0;
  std::size_t maxGapAt = 0;
  for (std::size_t i = 1; i < polls.size(); ++i) {
    const double gap = ns(polls[i] - polls[i - 1]);
    if (gap > maxGap) {
      maxGap = gap;
      maxGapAt = i;
    }
    gapLateness.push_back(std::max(0.0, gap - periodNs));
    gridLateness.push_back(
        std::max(0.0, ns(polls[i] - polls[0]) - static_cast<double>(i) * periodNs));
  }
  const double meanPeriod =
      ns(polls.back() - polls.front()) / static_cast<double>(polls.size() - 1);

  std::printf("live service: N=%d, period %d ms, %.1f s wall\n", particles, periodMs, wall);
  std::printf("  ticks                    %zu (%.1f Hz)\n", polls.size(),
              static_cast<double>(polls.size() - 1) / (ns(polls.back() - polls.front()) * 1e-9));
  std::printf("  process CPU share        %.2f %% of one core (%.3f s user+sys)\n",
              100.0 * cpu / wall, cpu);
  std::printf("  mean tick period         %.3f ms\n", meanPeriod * 1e-6);
  std::printf("  p99 gap lateness         %.3f ms (max gap %.3f ms, before tick %zu)\n",
              percentile(gapLateness, 0.99) * 1e-6, maxGap * 1e-6, maxGapAt);
  std::printf("  p99 grid lateness        %.3f ms\n", percentile(gridLateness, 0.99) * 1e-6);
  return 0;
}
