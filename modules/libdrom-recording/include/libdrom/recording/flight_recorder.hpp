#pragma once
// A flight recorder for the localization service: every input the service applies, the state
// it started from and the estimate after each input go into an MCAP file that replay.hpp
// re-runs bit for bit, together with viewer channels (pose, particle cloud, table, transform,
// log lines). See log_records.hpp for the channels.
//
// Real time. The service calls attached(), odometryApplied() and observationApplied() under its
// lock. They copy the input into a preallocated ring of fixed-size events and return: no disk,
// no allocation (attached() allocates once, for the starting state, and beaconsSet() once for
// each new beacon map, a rare call outside the tick). A writer thread encodes
// and writes the events. When the ring is full the event is dropped and counted; once there is
// room again a gap marker goes into the log, and a replay ends there. Particle snapshots for
// the viewer are copied into the ring too (16 particles a slot), at `particle_snapshot_hz` of
// log time only, and skipped (not a gap) when the ring has no room for them. A lidar scan takes
// the slots after its observation's, 64 floats a slot (a 360-point scan with its angles 12), and
// is lost with its observation, as a gap, when they do not fit.
//
// Files. The file is created by the constructor, which throws std::runtime_error naming the path
// and the reason when it cannot. Chunks are closed after `chunk_bytes` or `chunk_duration_ns` of
// log time and flushed to the operating system, so a crash loses at most the open chunk; with
// the steady clock an idle open chunk is also flushed after about a second of wall time.
// detached(), close(), the destructor and normal process exit (std::exit or returning from main)
// drain the ring and finish the file.
//
// Time. Log times come from the steady clock (ns since its epoch) unless `clock` is given: a
// simulator passes its simulated time, and then nothing in the file depends on the wall clock
// or on scheduling (chunking follows log time and sizes only), so a lock-step simulation that
// records the same run twice writes byte-identical files (unless the ring overflowed or log
// lines are recorded: those depend on the threads' timing).
//
// One recorder records one attachment: attaching it a second time is ignored (a warning is
// logged). recordTruth() may be called from any thread; the service's calls are serialised by
// the service lock, and all producers share a short internal lock that never waits on disk.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libdrom/localization/recorder.hpp"
#include "libdrom/mcap/mcap.hpp"
#include "libdrom/recording/log_records.hpp"
#include "libdrom/recording/viewer_output.hpp"

namespace libdrom::recording {

using localization::LocalizationRecorder;
using mcap::McapCompression;
using mcap::McapWriter;

struct FlightRecorderOptions {
  // The container: compression, chunk size and duration (a crash loses at most the open
  // chunk). The fastest zstd level also gives the smallest chunks here: the numbers in the
  // JSON leave little for the longer searches of the higher levels to find.
  mcap::McapWriterOptions writer{.compression = McapCompression::Zstd,
                                 .zstd_level = 1,
                                 .chunk_bytes = 256 * 1024,
                                 .chunk_duration_ns = 1'000'000'000,
                                 .profile = "",
                                 .library = "libdrom-localization flight recorder"};
  // Slots in the ring (about 0.9 KiB each). At 100 Hz ticks with 128-particle snapshots at
  // 10 Hz the default buffers about 20 s of writer stall.
  std::size_t event_capacity = 4096;
  // For offline simulations that run faster than the writer: a full ring makes the caller wait
  // for room instead of dropping, so the log stays complete (and repeatable). Never for a live
  // robot: the caller holds the service lock while it waits.
  bool wait_when_full = false;
  // Viewer snapshots of the particle cloud per second of log time; 0 turns them off.
  double particle_snapshot_hz = 10.0;
  // Log time in ns; empty: the wall clock (ns since the Unix epoch) at creation, advanced by
  // the steady clock.
  std::function<std::uint64_t()> clock;
  // Also record the process's log lines (foundation logging) on the /log channel.
  bool record_log = false;
  std::string frame_id = "table";
  std::string robot_frame_id = "robot";

  // Throws std::invalid_argument naming the option for a value the recorder cannot use.
  void validate() const;
};

class FlightRecorder final : public LocalizationRecorder {
 public:
  struct Stats {
    std::uint64_t inputs = 0;             // inputs handed to the recorder after attaching
    std::uint64_t events_written = 0;     // events encoded into the file
    std::uint64_t events_dropped = 0;     // inputs, truths and log lines lost to a full ring
    std::uint64_t snapshots_skipped = 0;  // viewer snapshots skipped for want of room
    std::uint64_t gaps = 0;               // gap markers written
    std::uint64_t bytes_written = 0;      // file size so far (open chunk not included)
    std::uint64_t events_pending = 0;     // in the ring, not yet taken by the writer
    bool closed = false;
  };

  explicit FlightRecorder(const std::filesystem::path& path, FlightRecorderOptions options = {});
  ~FlightRecorder() override;
  FlightRecorder(const FlightRecorder&) = delete;
  FlightRecorder& operator=(const FlightRecorder&) = delete;

  void attached(const ParticleFilter& filter, const OdometryTracker& tracker) override;
  void odometryApplied(const Pose& reading, const OdometryStep& step,
                       const ParticleFilter& filter) override;
  // Capture times and distance-sensor readings are kept by a timed attachment only.
  void observationApplied(const localization::Measurement& measurement,
                          const std::optional<Pose>& reading,
                          const ParticleFilter& filter) override;
  // Timed inputs (format version 2): the attachment records the options and the odometry
  // history, and each timed input its time. attached() takes a filter whose options differ
  // from the defaults, or whose clock runs, as timed too.
  void attachedTimed(const ParticleFilter& filter, const OdometryTracker& tracker) override;
  void odometryAppliedAt(const Pose& reading, const OdometryStep& step, std::int64_t timeNs,
                         const ParticleFilter& filter) override;
  // New beacons go into the file where they fall among the inputs; lost to a full ring, they
  // leave a gap as an input does.
  void beaconsSet(const ParticleFilter& filter) override;
  // Closes the file (blocks until it is written).
  void detached() override;

  // A ground-truth pose on /localization/truth, stamped with the recorder's clock.
  void recordTruth(const Pose& pose);

  // Drains the ring, finishes the file and stops the writer thread. Idempotent; later events
  // are dropped. Never throws: a write failure is kept in error().
  void close();

  Stats stats() const;
  // The first write error (the recorder stops writing then), if any.
  std::optional<std::string> error() const;
  const std::filesystem::path& path() const { return path_; }

  // Test hook: while stalled the writer thread leaves the ring alone.
  void stallWriterForTesting(bool stalled);

  struct Event;  // a ring slot (defined in the source)

 private:
  std::uint64_t now() const;
  // Claims `count` consecutive free slots; null (and the caller drops) when the ring is full.
  Event* claim(std::size_t count);
  void publish(std::size_t count);
  // Puts a pending gap marker into the ring before the next event, if there is room for both.
  bool admitLocked(std::size_t slots);
  // What a full ring costs an event: an input leaves a gap in the replayable sequence; a truth
  // or log line is only counted; a viewer snapshot is skipped.
  enum class WhenFull { DropInput, Drop, Skip };
  // The one way into the ring (the caller holds produceMutex_): admit `slots` consecutive
  // slots (at most `maxSlots`) or count the loss, fill each with fill(event, k, index), then
  // publish them together. Returns whether the event went in.
  template <typename Fill>
  bool putLocked(std::size_t slots, std::size_t maxSlots, WhenFull whenFull, std::uint64_t sequence,
                 Fill&& fill);
  void maybeSnapshotLocked(std::uint64_t time, const ParticleFilter& filter);
  void attach(const ParticleFilter& filter, const OdometryTracker& tracker, bool timed);
  void putOdometry(const Pose& reading, const OdometryStep& step,
                   std::optional<std::int64_t> timeNs, const ParticleFilter& filter);
  void putObservation(const Observation& observation, std::optional<std::int64_t> captureTimeNs,
                      const std::optional<Pose>& reading, const ParticleFilter& filter,
                      std::span<const localization::RangeReading> ranges = {},
                      const std::optional<localization::LidarScan>& scan = std::nullopt);
  void writerLoop();
  void writeEvent(const Event& event);
  void writeAttach();
  std::uint16_t inputChannel(std::string_view topic);  // registers an input channel (writer)
  void writeSnapshot(const Event& event);
  // Fills scan_ from an observation's scan, whose arrays start `firstSlot` slots after it.
  void readScan(const Event& event, std::size_t firstSlot);
  void fail(const std::string& message);

  std::filesystem::path path_;
  FlightRecorderOptions options_;
  std::uint64_t wallStart_ = 0;
  std::chrono::steady_clock::time_point steadyStart_;
  std::unique_ptr<McapWriter> writer_;
  mcap::McapStringMap metadata_;  // written with the attachment

  struct Channels {
    std::uint16_t config = 0, map = 0, state = 0, odometry = 0, observation = 0, estimate = 0,
                  gap = 0, truth = 0, estimator = 0, timing = 0, ranges = 0, scan = 0;
    std::optional<std::uint16_t> gyro;     // registered with the first gyro record
    std::optional<std::uint16_t> beacons;  // registered with the first beacon record
  } channels_;
  // The file's ids of the recorded viewer channels (viewer_output.hpp), by ViewerChannel.
  std::array<std::uint16_t, viewer::kViewerChannelCount> viewerChannels_{};

  // The ring: producers (under produceMutex_) advance head_, the writer advances tail_.
  std::unique_ptr<Event[]> ring_;
  std::size_t capacity_ = 0;
  std::atomic<std::uint64_t> head_{0};
  std::atomic<std::uint64_t> tail_{0};
  std::mutex produceMutex_;

  // Producer-side state, guarded by produceMutex_.
  std::uint64_t sequence_ = 0;
  std::uint64_t droppedSinceGap_ = 0;
  std::uint64_t gapAfterSequence_ = 0;
  bool attachedOnce_ = false;
  bool timed_ = false;  // the attachment records times
  std::optional<std::uint64_t> lastSnapshot_;
  std::uint64_t snapshotPeriod_ = 0;

  // The starting state, filled by attached() and read by the writer after the Attach event.
  struct AttachState;
  std::unique_ptr<AttachState> attachState_;

  // The beacon maps set after attaching, oldest first, one per Beacons event in the ring: a map
  // has no fixed size. Producers push under both locks; the writer pops under this one.
  std::mutex beaconsMutex_;
  std::deque<BeaconsRecord> beaconChanges_;

  // The particles of snapshot slots, kParticlesPerSlot per ring slot.
  std::unique_ptr<Particle[]> slotParticles_;
  // The floats of lidar scan slots, kFloatsPerSlot per ring slot.
  std::unique_ptr<float[]> slotFloats_;

  // Counters (relaxed; read by stats()).
  std::atomic<std::uint64_t> inputs_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> snapshotsSkipped_{0};
  std::atomic<std::uint64_t> gaps_{0};
  std::atomic<std::uint64_t> bytes_{0};

  // Writer thread control.
  mutable std::mutex controlMutex_;
  std::condition_variable wake_;
  bool stopRequested_ = false;
  bool stalled_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> failed_{false};
  std::mutex closeMutex_;
  std::optional<std::string> error_;  // guarded by controlMutex_
  std::uint64_t logTap_ = 0;
  std::thread thread_;

  // Writer-thread scratch.
  std::string buffer_;
  viewer::ViewerEncoder viewer_;
  std::vector<Particle> cloud_;
  ScanRecord scan_;
  std::uint32_t messageSequence_ = 0;
};

}  // namespace libdrom::recording
