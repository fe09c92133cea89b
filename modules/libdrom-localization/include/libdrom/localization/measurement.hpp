#pragma once
// What one observe() folds in, at every layer (filter unit, tick rules, estimator, recorder):
// the pose fix and surface readings, the distance-sensor readings scored alongside, and when
// it was captured. A new kind of sensor reading joins this record, so that no layer grows
// another overload for it. A plain record: copy freely.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "libdrom/localization/range_reading.hpp"
#include "libdrom/localization/records.hpp"
#include "libdrom/localization/sensors/lidar_scan.hpp"

namespace libdrom::localization {

/// One observation with everything scored alongside it.
struct Measurement {
  /// An observation alone is a measurement of now without other readings.
  Measurement(Observation observation = {}, std::vector<RangeReading> ranges = {},
              std::optional<std::int64_t> capture_time_ns = std::nullopt)
      : observation(std::move(observation)),
        ranges(std::move(ranges)),
        capture_time_ns(capture_time_ns) {}

  /// The pose fix (axes with a non-finite sigma unused) and the line and wall readings.
  Observation observation;
  /// Distance-sensor readings (at most kMaxRangeReadings), each scored against the nearest
  /// wall its cone sees.
  std::vector<RangeReading> ranges;
  /// When the readings were taken, on the odometry's clock (ns); nullopt: now.
  std::optional<std::int64_t> capture_time_ns;
  /// One lidar revolution scored alongside, on the same clock (its start time is its own
  /// capture time); nullopt: none.
  std::optional<LidarScan> scan;
};

}  // namespace libdrom::localization
