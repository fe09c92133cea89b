/*
 * Records a localization filter's run into an MCAP file while keeping disk work off the calling
 * thread. Producer calls copy each input and the filter's resulting estimate into a fixed ring of
 * event slots under one producer lock; a single writer thread drains the ring, encodes the events
 * and, once started, is the only user of the MCAP writer. Attaching comes first, since inputs
 * before it are ignored and it captures the state a replay starts from. Input that finds no room
 * is counted and later marked by a gap, and closing drains the ring before finishing the file.
 */
#include "libdrom/recording/flight_recorder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "libdrom/foundation/logging.hpp"
#include "libdrom/recording/log_records.hpp"

namespace libdrom::recording {

namespace logging = foundation::logging;

// One ring slot. An event may span several consecutive slots, wrapping at the ring's end, and its
// first slot tells slotsOf how many. Slots are reused without being cleared, so a field means
// something only for the types that set it and can otherwise hold leftovers of an earlier event.
struct FlightRecorder::Event {
  enum class Type : std::uint8_t {
    Attach,
    Odometry,
    Observation,
    Measurements,  // surface measurements that did not fit the observation's slot
    Snapshot,
    Truth,
    Gap,
    Log,
    Beacons,  // the next of beaconChanges_
  };
  static constexpr std::size_t kMeasurements = 6;
  static constexpr std::size_t kText = 240;
  static constexpr std::size_t kParticlesPerSlot = 16;
  // A lidar scan's floats (angles, ranges, intensities, one after the other) fill this many a
  // slot, in the slots after its observation's.
  static constexpr std::size_t kFloatsPerSlot = 64;

  Type type = Type::Gap;
  std::uint64_t time = 0;
  std::uint64_t sequence = 0;  // Gap: after_sequence
  std::uint64_t count = 0;     // Gap: dropped; Observation: all measurements; Snapshot: size
  Pose reading;                // odometry reading, truth pose
  bool hasReading = false;
  OdometryStep step;
  Pose estimate;
  Pose observed;
  double sigma[3] = {0, 0, 0};
  // Odometry: the reading's time; Observation: its capture time (a timed attachment only).
  std::int64_t timeNs = 0;
  bool hasTime = false;
  // Observation: its distance-sensor readings (a timed attachment only).
  std::uint8_t rangeCount = 0;
  localization::RangeReading ranges[localization::kMaxRangeReadings];
  // Observation: its lidar scan's fields but the arrays (a timed attachment only), and how many
  // slots after the observation's own hold the arrays (0: no scan).
  struct ScanHeader {
    std::int64_t start_time_ns = 0;
    std::int64_t revolution_ns = 0;
    localization::LidarMount mount;
    float min_range_cm = 0, max_range_cm = 0, start_angle_rad = 0, angle_increment_rad = 0;
    // The lengths are needed to cut the run of floats apart again, since the slot count is rounded
    // up to whole blocks of 64.
    std::uint32_t angles = 0, points = 0, intensities = 0;
  } scan;
  std::uint32_t scanSlots = 0;
  std::uint8_t measurementsHere = 0;
  Observation::SurfaceMeasurement measurements[kMeasurements];
  logging::Level level = logging::Level::info;  // Log
  std::uint16_t nameLength = 0;
  std::uint16_t textLength = 0;
  char text[kText] = {};
};

// The filter is held by value because the writer thread encodes it later, when the live filter may
// already have taken more inputs. It is filled once, before the Attach event is published, and not
// replaced, so the writer reads it without a lock.
struct FlightRecorder::AttachState {
  ParticleFilter filter;
  bool initialized = false;
  Pose anchor;
  std::uint64_t time = 0;
  bool timed = false;
};

namespace {

using Event = FlightRecorder::Event;

// One slot even for no measurements, otherwise the count divided by six and rounded up: 7 gives 1
// + (1 + 5) / 6 = 2, 13 gives 1 + (7 + 5) / 6 = 3. The producer and the writer must both size with
// it, or the writer would step to the wrong slot.
constexpr std::size_t slotsFor(std::size_t measurements) {
  return measurements <= Event::kMeasurements
             ? 1
             : 1 + (measurements - Event::kMeasurements + Event::kMeasurements - 1) /
                       Event::kMeasurements;
}

// Rounds up to whole slots of 16, so 500 particles take 515 / 16 = 32 slots. An empty cloud still
// takes one, as the event needs a slot to sit in.
constexpr std::size_t snapshotSlots(std::size_t particles) {
  return std::max<std::size_t>(
      1, (particles + Event::kParticlesPerSlot - 1) / Event::kParticlesPerSlot);
}

// How many ring slots the event starting at `e` spans.
std::size_t slotsOf(const Event& e) {
  // Valid only on an event's first slot: continuation slots have the type Measurements and would
  // report 1. An observation's lidar floats follow its measurements, so the two counts add up.
  switch (e.type) {
    case Event::Type::Observation:
      return slotsFor(e.count) + e.scanSlots;
    case Event::Type::Snapshot:
      return snapshotSlots(e.count);
    default:
      return 1;
  }
}

// Recorders still open at normal process exit are closed by an exit handler.
struct OpenRecorders {
  std::mutex mutex;
  std::vector<FlightRecorder*> recorders;
};

OpenRecorders& openRecorders() {
  static auto* open = new OpenRecorders;  // never destroyed: used from the exit handler
  return *open;
}

void closeOpenRecorders() {
  std::vector<FlightRecorder*> recorders;
  {
    // The list is taken out under the lock and closed after releasing it, because close() calls
    // unregisterOpen, which locks the same mutex.
    const std::lock_guard lock(openRecorders().mutex);
    recorders.swap(openRecorders().recorders);
  }
  for (FlightRecorder* recorder : recorders) recorder->close();
}

void registerOpen(FlightRecorder* recorder) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(closeOpenRecorders); });
  const std::lock_guard lock(openRecorders().mutex);
  openRecorders().recorders.push_back(recorder);
}

void unregisterOpen(FlightRecorder* recorder) {
  const std::lock_guard lock(openRecorders().mutex);
  std::erase(openRecorders().recorders, recorder);
}

constexpr std::string_view kJsonSchema = "jsonschema";
constexpr std::string_view kJson = "json";

}  // namespace

void FlightRecorderOptions::validate() const {
  writer.validate();
  if (event_capacity < 8) throw std::invalid_argument("event_capacity must be at least 8");
  // The finite test is needed beside the sign test, since NaN compares false with everything and
  // would get through.
  if (!std::isfinite(particle_snapshot_hz) || particle_snapshot_hz < 0) {
    throw std::invalid_argument(
        "particle_snapshot_hz must be a finite number >= 0 (0 turns the snapshots off)");
  }
}

FlightRecorder::FlightRecorder(const std::filesystem::path& path, FlightRecorderOptions options)
    : path_(path), options_(std::move(options)) {
  options_.validate();
  writer_ = std::make_unique<McapWriter>(path, options_.writer);  // throws if unwritable

  // The metadata is written at attach time, when the format version is known.
  mcap::McapStringMap& metadata = metadata_;
  metadata = {{"format", std::string(kFormatName)},
              {"clock", options_.clock ? "simulated" : "wall"}};
  if (!options_.clock) {
    // Only without a simulated clock: with one the file must not depend on when it was made.
    // Log times are the wall clock at creation advanced by the steady clock, so viewers show
    // the real date while the times never jump; the steady reading at creation lets a reader
    // map them back (steady = log time - created_unix_ns + steady_start_ns).
    steadyStart_ = std::chrono::steady_clock::now();
    wallStart_ = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    metadata.emplace_back("created_unix_ns", std::to_string(wallStart_));
    metadata.emplace_back("steady_start_ns",
                          std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             steadyStart_.time_since_epoch())
                                             .count()));
  }

  auto input = [&](std::string_view topic) {
    for (const auto& schema : inputChannelSchemas()) {
      if (schema.topic == topic) {
        return writer_->addChannel(writer_->addSchema(schema.name, kJsonSchema, schema.schema),
                                   topic, kJson);
      }
    }
    throw std::logic_error("no schema for " + std::string(topic));
  };
  channels_.config = input(topics::kConfig);
  channels_.map = input(topics::kMap);
  channels_.state = input(topics::kState);
  channels_.odometry = input(topics::kOdometry);
  channels_.observation = input(topics::kObservation);
  channels_.estimate = input(topics::kEstimate);
  channels_.gap = input(topics::kGap);
  channels_.truth = input(topics::kTruth);
  for (const auto& view : viewer::viewerChannels()) {
    if (!view.recorded || (view.channel == viewer::ViewerChannel::Log && !options_.record_log) ||
        view.channel == viewer::ViewerChannel::Lidar ||
        view.channel == viewer::ViewerChannel::LidarObjects) {
      continue;
    }
    viewerChannels_[viewer::index(view.channel)] = writer_->addChannel(
        writer_->addSchema(view.schema_name, kJsonSchema, view.schema), view.topic, kJson);
  }
  viewer_ = viewer::ViewerEncoder({options_.frame_id, options_.robot_frame_id});
  writer_->flushChunk();

  capacity_ = options_.event_capacity;
  // The three arrays share one index: slot i of the ring owns the i-th block of 16 particles and
  // the i-th block of 64 floats.
  ring_ = std::make_unique<Event[]>(capacity_);
  slotParticles_ = std::make_unique<Particle[]>(capacity_ * Event::kParticlesPerSlot);
  slotFloats_ = std::make_unique<float[]>(capacity_ * Event::kFloatsPerSlot);
  if (options_.particle_snapshot_hz > 0) {
    // Nanoseconds between snapshots, 100,000,000 at 10 Hz; maybeSnapshotLocked takes a period of 0
    // as snapshots off.
    snapshotPeriod_ = static_cast<std::uint64_t>(1e9 / options_.particle_snapshot_hz);
  }
  bytes_ = writer_->bytesWritten();

  // The loop uses the writer, the channels and the ring at once, so they must be ready by now.
  // From here on only that thread may touch writer_; other threads read the file's size from
  // bytes_ instead.
  thread_ = std::thread([this] { writerLoop(); });
  registerOpen(this);
  if (options_.record_log) {
    // The tap takes the producer lock, so nothing in this class may log while holding it. A line
    // that finds no room is counted as dropped but opens no gap, as it is not an input.
    logTap_ = logging::add_tap(
        [this](logging::Level level, std::string_view name, std::string_view message) {
          const std::lock_guard lock(produceMutex_);
          if (closed_.load(std::memory_order_relaxed)) return;
          putLocked(1, 1, WhenFull::Drop, 0, [&](Event& e, std::size_t, std::size_t) {
            e.type = Event::Type::Log;
            e.time = now();
            e.level = level;
            // The name gets at most 40 of the 240 bytes and the message the rest: after the 21
            // bytes of localization.recorder, 219 remain and a longer message is cut.
            e.nameLength = static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 40));
            e.textLength = static_cast<std::uint16_t>(
                std::min<std::size_t>(message.size(), Event::kText - e.nameLength));
            std::memcpy(e.text, name.data(), e.nameLength);
            std::memcpy(e.text + e.nameLength, message.data(), e.textLength);
          });
        });
  }
}

FlightRecorder::~FlightRecorder() {
  close();
}

std::uint64_t FlightRecorder::now() const {
  // A simulated clock also runs on the writer thread, for a gap marker written at the very end, so
  // it must stay usable until close() returns.
  if (options_.clock) return options_.clock();
  return wallStart_ +
         static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - steadyStart_)
                                        .count());
}

// Tests for room without reserving it: null when fewer than `count` slots are free, otherwise the
// first free slot. head_ and tail_ only grow and are reduced modulo the capacity when indexing, so
// their difference is the number of slots in use; with 8 slots, head 21 and tail 15, 6 are used
// and 2 are free.
FlightRecorder::Event* FlightRecorder::claim(std::size_t count) {
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  // Acquire pairs with the writer's release store, so a slot counts as free only after the writer
  // has finished reading it.
  const std::uint64_t tail = tail_.load(std::memory_order_acquire);
  if (capacity_ - (head - tail) < count) return nullptr;
  return &ring_[head % capacity_];
}

// Hands filled slots to the writer. The release store makes their contents visible before the new
// head is, so filling must be complete first; the relaxed load is enough because head_ changes
// only under the producer lock.
void FlightRecorder::publish(std::size_t count) {
  head_.store(head_.load(std::memory_order_relaxed) + count, std::memory_order_release);
}

// Decides whether an event of `slots` slots may go in, and first publishes a pending gap marker,
// so that the file shows a loss ahead of what follows it. Needs the producer lock. On true the
// caller must read head_ afresh, since the marker may have moved it.
bool FlightRecorder::admitLocked(std::size_t slots) {
  // Waits for one slot more than asked, so that a gap marker would fit as well. An event that
  // could never fit with it, when slots + 1 exceeds the capacity, is not waited for, or the loop
  // would not end.
  if (options_.wait_when_full) {
    // Polls rather than waits on a condition: the writer never takes the producer lock while it
    // drains, and a failed writer ends the wait.
    while (claim(slots + 1) == nullptr && slots + 1 <= capacity_ &&
           !failed_.load(std::memory_order_relaxed)) {
      wake_.notify_one();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  if (droppedSinceGap_ > 0) {
    // Marker and event go in together or not at all; otherwise the marker could take the last free
    // slot and the event behind it would at once start a new gap.
    if (claim(slots + 1) == nullptr) return false;
    Event& gap = ring_[head_.load(std::memory_order_relaxed) % capacity_];
    gap.type = Event::Type::Gap;
    gap.time = now();
    gap.sequence = gapAfterSequence_;
    gap.count = droppedSinceGap_;
    publish(1);
    droppedSinceGap_ = 0;
    gaps_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return claim(slots) != nullptr;
}

// Copies one event into the ring by calling `fill` once for each slot, in order, with the slot's
// number within the event and its ring index. Callers may keep running state in `fill` and rely on
// that order. Needs the producer lock; without room the event is lost and counted the way
// `whenFull` says.
template <typename Fill>
bool FlightRecorder::putLocked(std::size_t slots, std::size_t maxSlots, WhenFull whenFull,
                               std::uint64_t sequence, Fill&& fill) {
  // An event over `maxSlots` fails before admitLocked, so it neither waits nor lets a gap marker
  // out.
  if (slots > maxSlots || !admitLocked(slots)) {
    switch (whenFull) {
      case WhenFull::DropInput:
        // Only the first loss of a run sets where it began. If inputs 42, 43 and 44 are lost, the
        // marker says 3 dropped after 41.
        if (droppedSinceGap_++ == 0) gapAfterSequence_ = sequence - 1;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        break;
      case WhenFull::Drop:
        dropped_.fetch_add(1, std::memory_order_relaxed);
        break;
      case WhenFull::Skip:
        snapshotsSkipped_.fetch_add(1, std::memory_order_relaxed);
        break;
    }
    return false;
  }
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  for (std::size_t k = 0; k < slots; ++k) {
    const std::size_t index = (head + k) % capacity_;
    fill(ring_[index], k, index);
  }
  // Published in one step after all slots are filled, so the writer never meets an event with part
  // of its slots missing.
  publish(slots);
  return true;
}

void FlightRecorder::attached(const ParticleFilter& filter, const OdometryTracker& tracker) {
  // A filter driven directly whose options or clock show it keeps times records them too.
  attach(filter, tracker,
         filter.options() != localization::EstimatorOptions::specified() || filter.clock());
}

void FlightRecorder::attachedTimed(const ParticleFilter& filter, const OdometryTracker& tracker) {
  attach(filter, tracker, true);
}

void FlightRecorder::attach(const ParticleFilter& filter, const OdometryTracker& tracker,
                            bool timed) {
  bool again = false;
  {
    const std::lock_guard lock(produceMutex_);
    if (closed_.load(std::memory_order_relaxed)) return;
    again = attachedOnce_;
    // The flag stays set even if the event below finds no room, so a later attachment cannot take
    // its place.
    if (!again) {
      attachedOnce_ = true;
      const std::uint64_t time = now();
      timed_ = timed;
      attachState_ = std::make_unique<AttachState>(
          AttachState{filter, tracker.initialized(), tracker.anchor(), time, timed});
      // Only log lines can have filled the ring by now; without its start the log replays
      // nothing, which the gap says.
      const bool put = putLocked(1, 1, WhenFull::DropInput, sequence_ + 1,
                                 [&](Event& e, std::size_t, std::size_t) {
                                   e.type = Event::Type::Attach;
                                   e.time = time;
                                 });
      if (put) maybeSnapshotLocked(time, filter);
    }
  }
  // Logged outside the producer lock: with record_log the log tap takes that lock.
  if (again) {
    logging::log(logging::Level::warning, "localization.recorder",
                 "flight recorder attached a second time; only the first attachment is recorded");
  }
}

void FlightRecorder::odometryApplied(const Pose& reading, const OdometryStep& step,
                                     const ParticleFilter& filter) {
  putOdometry(reading, step, std::nullopt, filter);
}

void FlightRecorder::odometryAppliedAt(const Pose& reading, const OdometryStep& step,
                                       std::int64_t timeNs, const ParticleFilter& filter) {
  putOdometry(reading, step, timeNs, filter);
}

// Both odometry entry points end here, with `timeNs` empty for the untimed one. The filter must
// already have applied the step, because its estimate is stored as the outcome of this input.
void FlightRecorder::putOdometry(const Pose& reading, const OdometryStep& step,
                                 std::optional<std::int64_t> timeNs, const ParticleFilter& filter) {
  const std::lock_guard lock(produceMutex_);
  if (closed_.load(std::memory_order_relaxed) || !attachedOnce_) return;
  // Raised before it is known whether there is room, so a lost input leaves a hole in the
  // numbering and the gap marker can name the place.
  const std::uint64_t sequence = ++sequence_;
  inputs_.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t time = now();
  const bool put =
      putLocked(1, 1, WhenFull::DropInput, sequence, [&](Event& e, std::size_t, std::size_t) {
        e.type = Event::Type::Odometry;
        e.time = time;
        e.sequence = sequence;
        e.reading = reading;
        e.step = step;
        // Without a timed attachment a time has nowhere to go: the file replays untimed.
        e.hasTime = timed_ && timeNs.has_value();
        e.timeNs = timeNs.value_or(0);
        e.estimate = filter.estimate();
      });
  if (put) maybeSnapshotLocked(time, filter);
}

// Records a beacon map set after attaching. The map does not fit a slot, so it travels in
// beaconChanges_ and the event only tells the writer to take the next one; queue and events must
// therefore keep the same order and number. It is not counted as an input: sequence_ stays as it
// is, and the record names the last input before the change.
void FlightRecorder::beaconsSet(const ParticleFilter& filter) {
  const map::BeaconMap* beacons = filter.beaconMap();
  if (beacons == nullptr) return;
  const std::lock_guard lock(produceMutex_);
  // Before attaching, the attachment's own record will hold them.
  if (closed_.load(std::memory_order_relaxed) || !attachedOnce_) return;
  {
    // Queued before the event is published, so that the writer finds it.
    const std::lock_guard queue(beaconsMutex_);
    beaconChanges_.push_back({*beacons, filter.beaconSide(), sequence_});
  }
  const std::uint64_t time = now();
  const bool put =
      putLocked(1, 1, WhenFull::DropInput, sequence_ + 1, [&](Event& e, std::size_t, std::size_t) {
        e.type = Event::Type::Beacons;
        e.time = time;
        e.sequence = sequence_;
      });
  if (!put) {
    // The last entry is still this call's: entries are appended only under the producer lock, and
    // the writer removes one only for a published event.
    const std::lock_guard queue(beaconsMutex_);
    beaconChanges_.pop_back();
  }
}

void FlightRecorder::observationApplied(const localization::Measurement& measurement,
                                        const std::optional<Pose>& reading,
                                        const ParticleFilter& filter) {
  putObservation(measurement.observation, measurement.capture_time_ns, reading, filter,
                 measurement.ranges, measurement.scan);
}

// Lays an observation out over its slots: the first carries the pose, the times, the estimate and
// up to six measurements, further slots carry more measurements, and the last ones the lidar's
// floats. With 13 measurements and 200 floats that is 3 + 4 = 7 slots. An untimed attachment keeps
// neither ranges nor scan.
void FlightRecorder::putObservation(const Observation& observation,
                                    std::optional<std::int64_t> captureTimeNs,
                                    const std::optional<Pose>& reading,
                                    const ParticleFilter& filter,
                                    std::span<const localization::RangeReading> ranges,
                                    const std::optional<localization::LidarScan>& scan) {
  const std::lock_guard lock(produceMutex_);
  if (closed_.load(std::memory_order_relaxed) || !attachedOnce_) return;
  const std::uint64_t sequence = ++sequence_;
  inputs_.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t time = now();
  const std::size_t total = observation.surface_measurements.size();
  std::size_t next = 0;
  const std::size_t observationSlots = slotsFor(total);
  // The filter refused a scan validateLidarScan does not pass before this call was made; the
  // caps only keep a caller that skipped it inside the slots.
  const bool scanned = timed_ && scan && !scan->ranges_cm.empty();
  const auto capped = [](const std::vector<float>& values) {
    return std::min(values.size(), localization::kMaxLidarPoints);
  };
  const std::size_t angles = scanned ? capped(scan->angles_rad) : 0;
  const std::size_t points = scanned ? capped(scan->ranges_cm) : 0;
  const std::size_t intensities = scanned ? capped(scan->intensities) : 0;
  const std::size_t scanFloats = angles + points + intensities;
  const std::size_t scanSlots = (scanFloats + Event::kFloatsPerSlot - 1) / Event::kFloatsPerSlot;
  const auto scanFloat = [&](std::size_t j) {
    if (j < angles) return scan->angles_rad[j];
    if (j < angles + points) return scan->ranges_cm[j - angles];
    return scan->intensities[j - angles - points];
  };
  // The limit of capacity_ - 1 leaves room for a gap marker; an observation filling the whole ring
  // could not go in once something had been dropped.
  const bool put = putLocked(
      observationSlots + scanSlots, capacity_ - 1, WhenFull::DropInput, sequence,
      [&](Event& e, std::size_t k, std::size_t index) {
        e.type = k == 0 ? Event::Type::Observation : Event::Type::Measurements;
        e.time = time;
        e.sequence = sequence;
        e.count = total;
        if (k >= observationSlots) {
          e.measurementsHere = 0;
          // The slot's number within the event picks the part of the run, its ring index the block
          // in slotFloats_. The last block may be partly filled: of 200 floats, 8 are left for the
          // fourth.
          const std::size_t first = (k - observationSlots) * Event::kFloatsPerSlot;
          const std::size_t here = std::min(Event::kFloatsPerSlot, scanFloats - first);
          float* slot = &slotFloats_[index * Event::kFloatsPerSlot];
          for (std::size_t j = 0; j < here; ++j) slot[j] = scanFloat(first + j);
          return;
        }
        // `next` carries over from slot to slot, so 13 measurements are cut into 6, 6 and 1.
        const std::size_t here = std::min(Event::kMeasurements, total - next);
        std::copy_n(observation.surface_measurements.begin() + static_cast<std::ptrdiff_t>(next),
                    here, e.measurements);
        e.measurementsHere = static_cast<std::uint8_t>(here);
        next += here;
        if (k == 0) {
          e.observed = observation.pose;
          for (int i = 0; i < 3; ++i) e.sigma[i] = observation.sigma[i];
          e.hasReading = reading.has_value();
          e.reading = reading.value_or(Pose{});
          e.hasTime = timed_ && captureTimeNs.has_value();
          e.timeNs = captureTimeNs.value_or(0);
          // The filter refused more than kMaxRangeReadings before this call was made.
          e.rangeCount = static_cast<std::uint8_t>(
              timed_ ? std::min(ranges.size(), localization::kMaxRangeReadings) : 0);
          std::copy_n(ranges.begin(), e.rangeCount, e.ranges);
          // Written even when 0, because the slot may still hold an earlier scan's count, and
          // slotsOf would then skip too far.
          e.scanSlots = static_cast<std::uint32_t>(scanSlots);
          if (scanned) {
            e.scan = {scan->start_time_ns,
                      scan->revolution_ns,
                      scan->mount,
                      scan->min_range_cm,
                      scan->max_range_cm,
                      scan->start_angle_rad,
                      scan->angle_increment_rad,
                      static_cast<std::uint32_t>(angles),
                      static_cast<std::uint32_t>(points),
                      static_cast<std::uint32_t>(intensities)};
          }
          e.estimate = filter.estimate();
        }
      });
  if (put) maybeSnapshotLocked(time, filter);
}

// Copies the particle cloud if the period has passed since the last stored snapshot; the first is
// due at once. Needs the producer lock. A cloud of 500 takes 32 slots, so with a capacity below
// 128 it exceeds the quarter allowed and is skipped.
void FlightRecorder::maybeSnapshotLocked(std::uint64_t time, const ParticleFilter& filter) {
  if (snapshotPeriod_ == 0) return;
  if (lastSnapshot_ && time - *lastSnapshot_ < snapshotPeriod_) return;
  const auto cloud = filter.particles();
  // A snapshot may take at most a quarter of the ring, so that it never crowds out inputs.
  const bool put = putLocked(snapshotSlots(cloud.size()), capacity_ / 4, WhenFull::Skip, 0,
                             [&](Event& e, std::size_t k, std::size_t index) {
                               e.type = k == 0 ? Event::Type::Snapshot : Event::Type::Measurements;
                               e.time = time;
                               e.count = cloud.size();
                               const std::size_t first = k * Event::kParticlesPerSlot;
                               const std::size_t here =
                                   std::min(Event::kParticlesPerSlot, cloud.size() - first);
                               std::copy_n(cloud.begin() + static_cast<std::ptrdiff_t>(first), here,
                                           &slotParticles_[index * Event::kParticlesPerSlot]);
                             });
  // Set only on success, so a skipped snapshot is tried again with the next stored input rather
  // than a full period later.
  if (put) lastSnapshot_ = time;
}

// Works before an attachment too, unlike the inputs. A lost truth pose counts as dropped without
// opening a gap.
void FlightRecorder::recordTruth(const Pose& pose) {
  const std::lock_guard lock(produceMutex_);
  if (closed_.load(std::memory_order_relaxed)) return;
  putLocked(1, 1, WhenFull::Drop, 0, [&](Event& e, std::size_t, std::size_t) {
    e.type = Event::Type::Truth;
    e.time = now();
    e.reading = pose;
  });
}

void FlightRecorder::detached() {
  close();
}

// Stops the intake, lets the writer drain the ring and returns when its thread has ended. It may
// be called repeatedly, as the destructor, detached() and the exit handler do; closeMutex_ makes a
// second caller wait for the first instead of returning while the file is still being finished.
void FlightRecorder::close() {
  const std::lock_guard closing(closeMutex_);
  {
    const std::lock_guard lock(produceMutex_);
    // Set under the producer lock, so a producer either publishes before this or sees it and does
    // nothing; the ring's head is final afterwards.
    if (closed_.exchange(true)) return;
  }
  if (logTap_ != 0) logging::remove_tap(logTap_);
  {
    const std::lock_guard lock(controlMutex_);
    stopRequested_ = true;
    // A stalled writer would not drain what is left, and the join below would not return.
    stalled_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  unregisterOpen(this);
}

FlightRecorder::Stats FlightRecorder::stats() const {
  Stats s;
  s.inputs = inputs_.load(std::memory_order_relaxed);
  s.events_written = written_.load(std::memory_order_relaxed);
  s.events_dropped = dropped_.load(std::memory_order_relaxed);
  s.snapshots_skipped = snapshotsSkipped_.load(std::memory_order_relaxed);
  s.gaps = gaps_.load(std::memory_order_relaxed);
  s.bytes_written = bytes_.load(std::memory_order_relaxed);
  s.events_pending = head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
  s.closed = closed_.load(std::memory_order_relaxed);
  return s;
}

std::optional<std::string> FlightRecorder::error() const {
  const std::lock_guard lock(controlMutex_);
  return error_;
}

// Holds the writer off the ring so that it can fill up; close() lifts the stall.
void FlightRecorder::stallWriterForTesting(bool stalled) {
  {
    const std::lock_guard lock(controlMutex_);
    stalled_ = stalled;
  }
  wake_.notify_all();
}

// Keeps and logs only the first error; called on the writer thread.
void FlightRecorder::fail(const std::string& message) {
  // Set before anything else: in the waiting mode a producer may sit in admitLocked holding the
  // producer lock, which the log call below needs when the log tap is on. Seeing the flag, the
  // producer stops waiting and releases the lock.
  failed_.store(true, std::memory_order_relaxed);
  {
    const std::lock_guard lock(controlMutex_);
    if (error_) return;
    error_ = message;
  }
  logging::log(logging::Level::error, "localization.recorder",
               "flight recorder stopped writing: " + message);
}

// The writer thread's loop: drain, flush an idle chunk, sleep up to 100 ms, and on a stop with an
// empty ring finish the file. After a failed write it keeps draining without writing, so the ring
// still empties and close() can return.
void FlightRecorder::writerLoop() {
  using Clock = std::chrono::steady_clock;
  auto lastWrite = Clock::now();
  bool failed = false;
  while (true) {
    bool stop = false;
    bool stalled = false;
    {
      std::unique_lock lock(controlMutex_);
      // Read before the drain. closed_ was set before the stop was requested, so once `stop` is
      // true the head no longer moves and an empty ring is really the end.
      stop = stopRequested_;
      stalled = stalled_;
    }
    if (!stalled) {
      std::uint64_t tail = tail_.load(std::memory_order_relaxed);
      const std::uint64_t head = head_.load(std::memory_order_acquire);
      while (tail < head) {
        const Event& e = ring_[tail % capacity_];
        const std::size_t slots = slotsOf(e);
        if (!failed) {
          try {
            writeEvent(e);
            written_.fetch_add(1, std::memory_order_relaxed);
          } catch (const std::exception& error) {
            failed = true;
            fail(error.what());
          }
        }
        // The tail moves only after writeEvent, which finds the event's further slots from tail_;
        // moving it earlier would also let producers overwrite them.
        tail += slots;
        tail_.store(tail, std::memory_order_release);
        lastWrite = Clock::now();
      }
      if (!failed) bytes_.store(writer_->bytesWritten(), std::memory_order_relaxed);
    }
    if (stop && tail_.load(std::memory_order_relaxed) == head_.load(std::memory_order_acquire)) {
      break;
    }
    // With the steady clock, an open chunk left idle is written out, so that a crash during a
    // quiet spell loses nothing. A simulated clock keeps the chunking a function of the data.
    if (!failed && !options_.clock && writer_->chunkOpen() &&
        Clock::now() - lastWrite > std::chrono::seconds(1)) {
      try {
        writer_->flushChunk();
      } catch (const std::exception& error) {
        failed = true;
        fail(error.what());
      }
    }
    // Waking seldom and writing what piled up in one go costs far less than waking every tick
    // (at the default capacity the ring holds about 20 s); close() and a full ring in the
    // waiting mode wake the writer at once.
    std::unique_lock lock(controlMutex_);
    // Compared with the values read at the top of the loop, so a change made during the drain ends
    // the wait at once instead of being missed.
    wake_.wait_for(lock, std::chrono::milliseconds(100),
                   [&] { return stopRequested_ != stop || stalled_ != stalled; });
  }
  // Inputs dropped after the last gap marker that fitted: the marker goes in last.
  std::optional<GapRecord> finalGap;
  {
    const std::lock_guard lock(produceMutex_);
    if (droppedSinceGap_ > 0) finalGap = GapRecord{gapAfterSequence_, droppedSinceGap_};
    droppedSinceGap_ = 0;
  }
  if (!failed) {
    try {
      if (finalGap) {
        encodeGap(buffer_, *finalGap);
        const std::uint64_t time = now();
        writer_->write(channels_.gap, ++messageSequence_, time, time, buffer_);
        gaps_.fetch_add(1, std::memory_order_relaxed);
      }
      writer_->close();
      bytes_.store(writer_->bytesWritten(), std::memory_order_relaxed);
    } catch (const std::exception& error) {
      fail(error.what());
    }
  }
}

// Turns one event into its messages, on the writer thread. What belongs to an input (timing, gyro,
// ranges, scan) goes before the input itself, and its estimate after it. tail_ must still point at
// `e`, as further slots are found from it. An exception ends the recording through writerLoop.
void FlightRecorder::writeEvent(const Event& e) {
  auto put = [&](std::uint16_t channel) {
    // messageSequence_ numbers the messages across all channels; the input's own number,
    // e.sequence, is inside the record.
    writer_->write(channel, ++messageSequence_, e.time, e.time, buffer_);
  };
  viewer::CallbackSink file(
      [this](viewer::ViewerChannel channel, std::uint64_t time, std::string_view message) {
        writer_->write(viewerChannels_[viewer::index(channel)], ++messageSequence_, time, time,
                       message);
      });
  switch (e.type) {
    case Event::Type::Attach:
      writeAttach();
      return;
    case Event::Type::Odometry:
      if (e.hasTime) {
        encodeTiming(buffer_, TimingRecord{e.sequence, InputKind::Odometry, e.timeNs});
        put(channels_.timing);
      }
      if (e.hasTime && e.step.gyro) {
        if (!channels_.gyro) channels_.gyro = inputChannel(topics::kGyro);
        encodeGyro(buffer_, GyroRecord{e.sequence, *e.step.gyro});
        put(*channels_.gyro);
      }
      encodeOdometry(buffer_, OdometryRecord{e.sequence, e.reading, e.step});
      put(channels_.odometry);
      break;
    case Event::Type::Observation: {
      ObservationRecord record;
      record.sequence = e.sequence;
      record.observation.pose = e.observed;
      record.observation.sigma = Eigen::Vector3d(e.sigma[0], e.sigma[1], e.sigma[2]);
      const std::size_t slots = slotsFor(e.count);
      for (std::size_t k = 0; k < slots; ++k) {
        const std::uint64_t index = tail_.load(std::memory_order_relaxed) + k;
        const Event& part = k == 0 ? e : ring_[index % capacity_];
        record.observation.surface_measurements.insert(
            record.observation.surface_measurements.end(), part.measurements,
            part.measurements + part.measurementsHere);
      }
      if (e.hasReading) record.reading = e.reading;
      if (e.hasTime) {
        encodeTiming(buffer_, TimingRecord{e.sequence, InputKind::Observation, e.timeNs});
        put(channels_.timing);
      }
      if (e.rangeCount > 0) {
        encodeRanges(buffer_, RangesRecord{e.sequence, {e.ranges, e.ranges + e.rangeCount}});
        put(channels_.ranges);
      }
      if (e.scanSlots > 0) {
        // The floats start after the measurement slots. This fills scan_, which the viewer
        // messages at the end of the function use again.
        readScan(e, slotsFor(e.count));
        encodeScan(buffer_, scan_);
        put(channels_.scan);
      }
      encodeObservation(buffer_, record);
      put(channels_.observation);
      break;
    }
    case Event::Type::Measurements:
      return;  // read with the event it continues
    case Event::Type::Snapshot: {
      cloud_.clear();
      const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
      // cloud_ grows with each slot, so the last one adds only what is missing: of 500 particles,
      // 496 are in after 31 slots and the 32nd adds 4.
      for (std::size_t k = 0; k < snapshotSlots(e.count); ++k) {
        const Particle* slot = &slotParticles_[((tail + k) % capacity_) * Event::kParticlesPerSlot];
        cloud_.insert(cloud_.end(), slot,
                      slot + std::min(Event::kParticlesPerSlot,
                                      static_cast<std::size_t>(e.count) - cloud_.size()));
      }
      viewer_.particles(file, e.time, cloud_);
      return;
    }
    case Event::Type::Truth:
      encodeTruth(buffer_, TruthRecord{e.reading});
      put(channels_.truth);
      return;
    case Event::Type::Gap:
      encodeGap(buffer_, GapRecord{e.sequence, e.count});
      put(channels_.gap);
      return;
    case Event::Type::Log:
      viewer_.log(file, e.time, e.level, std::string_view(e.text, e.nameLength),
                  std::string_view(e.text + e.nameLength, e.textLength));
      return;
    case Event::Type::Beacons: {
      BeaconsRecord record;
      {
        const std::lock_guard queue(beaconsMutex_);
        record = std::move(beaconChanges_.front());
        beaconChanges_.pop_front();
      }
      if (!channels_.beacons) channels_.beacons = inputChannel(topics::kBeacons);
      encodeBeacons(buffer_, record);
      put(*channels_.beacons);
      return;
    }
  }
  // After an input: its estimate, for replay and for the viewer.
  const InputKind input =
      e.type == Event::Type::Observation ? InputKind::Observation : InputKind::Odometry;
  encodeEstimate(buffer_, EstimateRecord{e.sequence, input, e.estimate});
  put(channels_.estimate);
  viewer_.pose(file, e.time, e.estimate);
  viewer_.transform(file, e.time, e.estimate);
  if (e.type == Event::Type::Observation && e.scanSlots > 0) {
    viewer_.lidar(file, e.time, e.estimate, scan_.scan);
    // Found without the motion over the revolution, which the filter knows and the recording
    // does not: good enough to see what the lidar saw.
    std::vector<localization::CircleDetection> detections;
    // A scan the detector rejects as invalid leaves the list empty; the objects message is still
    // written and the recording goes on.
    try {
      detections = localization::detectCircles(scan_.scan, {});
    } catch (const std::invalid_argument&) {
    }
    viewer::LidarObjects objects;
    objects.detections = detections;
    viewer_.lidarObjects(file, e.time, e.estimate, objects);
  }
}

// Rebuilds a scan into scan_ from the header in `e` and the floats in its slots, with `firstSlot`
// counted from the event's own slot.
void FlightRecorder::readScan(const Event& e, std::size_t firstSlot) {
  // The lidar's channels join the file with its first scan.
  if (channels_.scan == 0) {
    for (const auto& schema : inputChannelSchemas()) {
      if (schema.topic != topics::kScan) continue;
      channels_.scan = writer_->addChannel(
          writer_->addSchema(schema.name, kJsonSchema, schema.schema), schema.topic, kJson);
    }
    for (const auto channel : {viewer::ViewerChannel::Lidar, viewer::ViewerChannel::LidarObjects}) {
      const auto& view = viewer::viewerChannel(channel);
      viewerChannels_[viewer::index(channel)] = writer_->addChannel(
          writer_->addSchema(view.schema_name, kJsonSchema, view.schema), view.topic, kJson);
    }
  }
  const Event::ScanHeader& h = e.scan;
  localization::LidarScan& scan = scan_.scan;
  scan_.sequence = e.sequence;
  scan.start_time_ns = h.start_time_ns;
  scan.revolution_ns = h.revolution_ns;
  scan.mount = h.mount;
  scan.min_range_cm = h.min_range_cm;
  scan.max_range_cm = h.max_range_cm;
  scan.start_angle_rad = h.start_angle_rad;
  scan.angle_increment_rad = h.angle_increment_rad;
  const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  std::size_t j = 0;
  // `j` runs on over the three calls, so they must follow the order in which putObservation stored
  // the arrays. With 100 angles and 100 ranges, j = 150 is ranges_cm[50] and lies in the third
  // float slot, 150 / 64 = 2, at offset 150 - 128 = 22.
  const auto take = [&](std::vector<float>& values, std::size_t count) {
    values.resize(count);
    for (float& v : values) {
      const std::size_t slot = (tail + firstSlot + j / Event::kFloatsPerSlot) % capacity_;
      v = slotFloats_[slot * Event::kFloatsPerSlot + j % Event::kFloatsPerSlot];
      ++j;
    }
  };
  take(scan.angles_rad, h.angles);
  take(scan.ranges_cm, h.points);
  take(scan.intensities, h.intensities);
}

// Keeps no note of earlier calls, so callers store the returned id and ask once per topic. A topic
// without a schema throws, which on the writer thread stops the recording through fail().
std::uint16_t FlightRecorder::inputChannel(std::string_view topic) {
  for (const auto& schema : inputChannelSchemas()) {
    if (schema.topic == topic) {
      return writer_->addChannel(writer_->addSchema(schema.name, kJsonSchema, schema.schema), topic,
                                 kJson);
    }
  }
  throw std::logic_error("no schema for " + std::string(topic));
}

// Writes what a replay starts from: the configuration, the maps, the estimator's state if timed,
// and the filter's state. It reads the copy in attachState_ and stamps the messages with the time
// of attaching, not of writing.
void FlightRecorder::writeAttach() {
  const AttachState& a = *attachState_;
  const std::uint64_t time = a.time;
  auto put = [&](std::uint16_t channel) {
    writer_->write(channel, ++messageSequence_, time, time, buffer_);
  };
  viewer::CallbackSink file([this](viewer::ViewerChannel channel, std::uint64_t at,
                                   std::string_view message) {
    writer_->write(viewerChannels_[viewer::index(channel)], ++messageSequence_, at, at, message);
  });
  const int version = a.timed ? kFormatVersion : kFirstFormatVersion;
  // Inserted behind `format`, which the constructor put first, giving format, format_version,
  // clock and, without a simulated clock, the two start times.
  metadata_.emplace(metadata_.begin() + 1, "format_version", std::to_string(version));
  writer_->addMetadata("libdrom.recording", metadata_);
  encodeConfig(buffer_, ConfigRecord{version, a.filter.config()});
  put(channels_.config);
  encodeMap(buffer_, a.filter.tableMap());
  put(channels_.map);
  if (const map::BeaconMap* beacons = a.filter.beaconMap()) {
    // Registered only for a filter with posts, so files without a lidar keep their bytes.
    encodeBeacons(buffer_, BeaconsRecord{*beacons, a.filter.beaconSide(), std::nullopt});
    channels_.beacons = inputChannel(topics::kBeacons);
    writer_->write(*channels_.beacons, ++messageSequence_, time, time, buffer_);
  }
  if (a.timed) {
    // Registered only now, so that a file without times has exactly the version 1 channels.
    auto input = [&](std::string_view topic) { return inputChannel(topic); };
    channels_.estimator = input(topics::kEstimatorState);
    channels_.timing = input(topics::kTiming);
    channels_.ranges = input(topics::kRanges);
    encodeEstimatorState(buffer_, EstimatorStateRecord{a.filter.options(), a.filter.timedState()});
    put(channels_.estimator);
  }
  FilterState state;
  const auto cloud = a.filter.particles();
  state.particles.assign(cloud.begin(), cloud.end());
  state.estimate = a.filter.estimate();
  // The random generator's state and position go along with the particles, as a bit-exact replay
  // has to draw the same numbers.
  state.rng_state = a.filter.rng().state();
  state.rng_position = a.filter.rng().position();
  state.initialized = a.initialized;
  state.anchor = a.anchor;
  encodeState(buffer_, state);
  put(channels_.state);
  if (a.filter.tableMap()) viewer_.table(file, time, *a.filter.tableMap());
  // Before the first seeding the estimate is a placeholder, not a pose to show.
  if (a.initialized) viewer_.pose(file, time, state.estimate);
}

}  // namespace libdrom::recording
