#pragma once
// What a flight recording holds on its input channels, and the JSON each channel carries.
//
// Channels (schema encoding "jsonschema", message encoding "json"; schema names below):
//   /localization/config       libdrom.LocalizationConfig  once: format version and configuration
//   /localization/map          libdrom.TableMap            once: the filter's table map, or none
//   /localization/state        libdrom.FilterState         once: everything a filter needs to
//                                                          continue exactly (cloud, estimate,
//                                                          generator, tracker anchor)
//   /localization/odometry     libdrom.OdometryInput       each applied tick reading and its step
//   /localization/observation  libdrom.ObservationInput    each applied observation and the
//                                                          reading that re-anchored after it
//   /localization/estimate     libdrom.Estimate            the estimate after each input
//   /localization/beacons      libdrom.BeaconMap           before the state, only for a
//                                                          filter given beacon posts: the
//                                                          beacon map and the robot's side;
//                                                          again, with after_sequence, where
//                                                          they were set anew between inputs
//   /localization/gap          libdrom.Gap                 events were dropped here
//   /localization/truth        libdrom.GroundTruth         ground truth, from a simulator
// Format version 2 adds, for a service whose inputs carry times (the estimator):
//   /localization/estimator    libdrom.EstimatorState      once, before the state: the options,
//                                                          the odometry history, the surface
//                                                          sensors' latest readings and what
//                                                          the recovery parts carry
//   /localization/timing       libdrom.InputTiming         before a timed input: its time
//   /localization/ranges       libdrom.RangeReadings       before an observation with
//                                                          distance-sensor readings: them
//   /localization/scan         libdrom.LidarScan           before an observation with a
//                                                          lidar revolution: it, every float
//                                                          exact (the channel appears with the
//                                                          first scan, so a run without one
//                                                          writes the same file as before)
// A service without timed inputs still writes version 1, which readers of version 1 replay.
// Inputs and estimates share one sequence number per applied input, from 1 after attaching.
//
// Numbers. Every float and double is written in its shortest round-trip form and read back with
// strtof/strtod, so values survive bit for bit. Non-finite values are the JSON strings "inf",
// "-inf", "nan" and "-nan" (a NaN keeps its sign but not its payload); -0 is written "-0.0".
//
// Every decode function throws std::invalid_argument naming the field for malformed input, and
// RecordLimitError (one) for an array longer than RecordLimits allow, before filling it.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "libdrom/localization/estimator_options.hpp"
#include "libdrom/localization/particle_filter.hpp"
#include "libdrom/localization/random.hpp"
#include "libdrom/localization/range_reading.hpp"
#include "libdrom/localization/records.hpp"
#include "libdrom/localization/sensors/lidar_scan.hpp"
#include "libdrom/localization/tick_rules.hpp"
#include "libdrom/map/beacon_map.hpp"
#include "libdrom/map/world_map.hpp"
#include "libdrom/odometry/gyro_odometry.hpp"

namespace libdrom::recording {

// The filter's records, as the recording's channels name them.
using foundation::Pose;
using localization::LocalizationConfig;
using localization::Mt19937;
using localization::Observation;
using localization::OdometryStep;
using localization::OdometryStepKind;
using localization::OdometryTracker;
using localization::Particle;
using localization::ParticleFilter;

// Written into the header's profile-independent places (config message, metadata). A reader
// replays every version from kFirstFormatVersion to kFormatVersion and refuses others.
inline constexpr std::string_view kFormatName = "libdrom.localization.flight";
inline constexpr int kFirstFormatVersion = 1;
inline constexpr int kFormatVersion = 2;

namespace topics {
inline constexpr std::string_view kConfig = "/localization/config";
inline constexpr std::string_view kMap = "/localization/map";
inline constexpr std::string_view kState = "/localization/state";
inline constexpr std::string_view kOdometry = "/localization/odometry";
inline constexpr std::string_view kObservation = "/localization/observation";
inline constexpr std::string_view kEstimate = "/localization/estimate";
inline constexpr std::string_view kGap = "/localization/gap";
inline constexpr std::string_view kBeacons = "/localization/beacons";
inline constexpr std::string_view kTruth = "/localization/truth";
inline constexpr std::string_view kEstimatorState = "/localization/estimator";
inline constexpr std::string_view kTiming = "/localization/timing";
inline constexpr std::string_view kRanges = "/localization/ranges";
inline constexpr std::string_view kScan = "/localization/scan";
inline constexpr std::string_view kGyro = "/localization/gyro";
// Viewer channels, in the well-known viewer schemas.
inline constexpr std::string_view kPose = "/localization/pose";            // foxglove.PoseInFrame
inline constexpr std::string_view kParticles = "/localization/particles";  // foxglove.PosesInFrame
inline constexpr std::string_view kTable = "/table";                       // foxglove.SceneUpdate
inline constexpr std::string_view kTransform = "/tf";  // foxglove.FrameTransform
inline constexpr std::string_view kLog = "/log";       // foxglove.Log
// The lidar's revolution at the estimate, and the circles found in it (with the first scan).
inline constexpr std::string_view kLidar = "/sensors/lidar";                 // foxglove.LaserScan
inline constexpr std::string_view kLidarObjects = "/sensors/lidar/objects";  // foxglove.SceneUpdate
}  // namespace topics

enum class InputKind : std::uint8_t { Odometry, Observation };

struct ConfigRecord {
  int format_version = kFormatVersion;
  LocalizationConfig config;
};

// The beacon map and side the filter scores lidar scans against (ParticleFilter::setBeacons).
// Posts are kept in the map's table frame, so they survive bit for bit.
struct BeaconsRecord {
  map::BeaconMap beacons;
  std::string side;
  // Set after the attachment: they hold from the input after this one (0: before the first).
  // Absent in the record written with the state.
  std::optional<std::uint64_t> after_sequence;
};

// The whole state of a filter and its odometry tracker.
struct FilterState {
  std::vector<Particle> particles;
  Pose estimate;
  std::array<std::uint32_t, Mt19937::kStateSize> rng_state{};
  std::uint64_t rng_position = Mt19937::kStateSize;
  bool initialized = false;
  Pose anchor;
};

struct OdometryRecord {
  std::uint64_t sequence = 0;
  Pose reading;
  OdometryStep step;
};

struct ObservationRecord {
  std::uint64_t sequence = 0;
  Observation observation;
  std::optional<Pose> reading;
};

struct EstimateRecord {
  std::uint64_t sequence = 0;
  InputKind input = InputKind::Odometry;
  Pose estimate;
};

// `dropped` events were lost after input `after_sequence`: inputs from there on cannot be
// replayed.
struct GapRecord {
  std::uint64_t after_sequence = 0;
  std::uint64_t dropped = 0;
};

struct TruthRecord {
  Pose pose;
};

// The estimator's options and what its filter carries besides the cloud (version 2).
struct EstimatorStateRecord {
  localization::EstimatorOptions options;
  ParticleFilter::TimedState state;
};

// The time of input `sequence` on the odometry's clock: an odometry reading's, or when an
// observation was captured (version 2; an observation of now has none).
struct TimingRecord {
  std::uint64_t sequence = 0;
  InputKind input = InputKind::Odometry;
  std::int64_t time_ns = 0;
};

// The distance-sensor readings of observation `sequence` (version 2).
struct RangesRecord {
  std::uint64_t sequence = 0;
  std::vector<localization::RangeReading> readings;
};

// The lidar revolution of observation `sequence` (version 2).
struct ScanRecord {
  std::uint64_t sequence = 0;
  localization::LidarScan scan;
};

// The gyro's record of odometry reading `sequence` (an odometry with a gyro beside its wheels;
// version 2, a timed attachment, in a channel registered with the first such record).
struct GyroRecord {
  std::uint64_t sequence = 0;
  odometry::GyroStep step;
};

// How many entries one decoded record may hold. The defaults are far above what a service that
// keeps its tick rate records, and bound what a hand-made file can make a reader allocate.
struct RecordLimits {
  // A state's cloud.
  std::size_t max_particles = 100'000;
  // An estimator state's odometry history (history_ms of 60 s at 1 kHz is 60,000 steps).
  std::size_t max_history_steps = 100'000;
  // An observation's surface measurements, and an estimator state's latest sensor readings.
  std::size_t max_surface_measurements = 65'536;
  // An observation's distance-sensor readings; the filter takes at most kMaxRangeReadings.
  std::size_t max_range_readings = localization::kMaxRangeReadings;
  // A table map's segments.
  std::size_t max_map_segments = 100'000;
  // A beacon map's sides, and each side's posts.
  std::size_t max_beacon_posts = 10'000;
  // A lidar scan's points (each of its arrays); the filter takes at most kMaxLidarPoints.
  std::size_t max_scan_points = localization::kMaxLidarPoints;
};

// A record holds more entries than RecordLimits allow; limit() is the field's name.
class RecordLimitError : public std::invalid_argument {
 public:
  RecordLimitError(const std::string& message, std::string limit)
      : std::invalid_argument(message), limit_(std::move(limit)) {}
  const std::string& limit() const { return limit_; }

 private:
  std::string limit_;
};

// Each encoder replaces the contents of `out` (so a caller can reuse one buffer).
void encodeConfig(std::string& out, const ConfigRecord& record);
void encodeMap(std::string& out, const std::optional<map::WorldMap>& tableMap);
void encodeBeacons(std::string& out, const BeaconsRecord& record);
void encodeState(std::string& out, const FilterState& state);
void encodeOdometry(std::string& out, const OdometryRecord& record);
void encodeObservation(std::string& out, const ObservationRecord& record);
void encodeEstimate(std::string& out, const EstimateRecord& record);
void encodeGap(std::string& out, const GapRecord& record);
void encodeTruth(std::string& out, const TruthRecord& record);
void encodeEstimatorState(std::string& out, const EstimatorStateRecord& record);
void encodeTiming(std::string& out, const TimingRecord& record);
void encodeRanges(std::string& out, const RangesRecord& record);
void encodeScan(std::string& out, const ScanRecord& record);
void encodeGyro(std::string& out, const GyroRecord& record);

ConfigRecord decodeConfig(std::string_view json);
std::optional<map::WorldMap> decodeMap(std::string_view json, const RecordLimits& limits = {});
// Also checks the map as a beacon document is checked (map::checkBeaconMap) and that it has
// the side.
BeaconsRecord decodeBeacons(std::string_view json, const RecordLimits& limits = {});
FilterState decodeState(std::string_view json, const RecordLimits& limits = {});
OdometryRecord decodeOdometry(std::string_view json);
ObservationRecord decodeObservation(std::string_view json, const RecordLimits& limits = {});
EstimateRecord decodeEstimate(std::string_view json);
GapRecord decodeGap(std::string_view json);
TruthRecord decodeTruth(std::string_view json);
// Also checks the options' ranges and the history's order.
EstimatorStateRecord decodeEstimatorState(std::string_view json, const RecordLimits& limits = {});
TimingRecord decodeTiming(std::string_view json);
// Also checks the readings (localization::validateRangeReadings).
RangesRecord decodeRanges(std::string_view json, const RecordLimits& limits = {});
// Also checks the scan (localization::validateLidarScan: "scan message: LidarScan <field>: ...").
ScanRecord decodeScan(std::string_view json, const RecordLimits& limits = {});
// Also checks that every number is finite and the outcome known.
GyroRecord decodeGyro(std::string_view json);

// The JSON Schema of each input channel, by schema name (libdrom.*).
struct ChannelSchema {
  std::string_view topic;
  std::string_view name;
  std::string_view schema;
};
const std::vector<ChannelSchema>& inputChannelSchemas();

std::string_view inputKindName(InputKind kind);
std::string_view stepKindName(OdometryStepKind kind);

}  // namespace libdrom::recording
