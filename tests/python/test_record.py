"""velmor.record: recording a live service and a lock-step filter, replaying bit for bit, and
the faults (unwritable path, full buffer, killed process, corrupt files). Every file written
here is read again by the independent npm MCAP reader (tools/mcap-check)."""

import math
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from recording_helpers import lockstep_recording, mcap_check, observation
from velmor import localization as loc
from velmor import record
from velmor.foundation import Pose
from velmor.hal import IOdometry, ManualOdometry
from velmor.map import WorldMap

LINE = loc.SurfaceKind.LINE
WALL = loc.SurfaceKind.WALL


class PythonOdometry(IOdometry):
    """An odometry source implemented in Python: the tick thread needs the GIL to poll it."""

    def __init__(self):
        super().__init__()
        self._lock = threading.Lock()
        self._pose = Pose()

    def set_pose(self, pose):
        with self._lock:
            self._pose = Pose(pose.x, pose.y, pose.heading)

    def get_pose(self):
        with self._lock:
            return Pose(self._pose.x, self._pose.y, self._pose.heading)


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.002)
    return predicate()


@pytest.fixture(scope="module")
def table(tables_dir):
    return WorldMap.from_file(str(tables_dir / "competition.ftmap.json"))


def drive_and_observe(service, odometry, *, seconds=0.6, observers=3):
    """Moves the odometry along an arc while `observers` threads call observe() at once with
    snaps, surface readings and a few malformed observations the service refuses."""
    stop = threading.Event()
    counts = [0] * observers
    errors = []

    def driver():
        t = 0.0
        while not stop.is_set():
            t += 0.002
            odometry.set_pose(Pose(0.6 + 0.4 * math.sin(t), 0.6 + 0.3 * t, 0.5 * t))
            time.sleep(0.001)

    def observer(k):
        i = 0
        try:
            while not stop.is_set():
                i += 1
                pose = service.get_pose()
                measurements = [
                    loc.SurfaceMeasurement(LINE, (5.0, -2.0 + k), i % 2 == 0, 1.0),
                    loc.SurfaceMeasurement(WALL, (12.0, 0.0), False, 2.0),
                ] * (1 + (i % 5))  # up to 10: more than one buffer slot holds
                if i % 7 == 0:
                    with pytest.raises(ValueError):  # refused, not recorded
                        service.observe(observation(math.nan, 0.0, 0.0))
                sigma = (0.01, 0.01, math.inf) if i % 3 == 0 else (math.inf,) * 3
                service.observe(observation(pose.x + 0.001 * k, pose.y, pose.heading, sigma,
                                            measurements))
                counts[k] += 1
                time.sleep(0.003)
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=driver)]
    threads += [threading.Thread(target=observer, args=(k,)) for k in range(observers)]
    for thread in threads:
        thread.start()
    time.sleep(seconds)
    stop.set()
    for thread in threads:
        thread.join()
    assert not errors, errors
    return sum(counts)


@pytest.mark.parametrize("odometry_kind", ["cpp", "python"])
def test_live_service_with_concurrent_observers_replays_bit_for_bit(tmp_path, table,
                                                                    odometry_kind):
    odometry = ManualOdometry() if odometry_kind == "cpp" else PythonOdometry()
    odometry.set_pose(Pose(0.6, 0.6, 0.0))
    service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=2), table)
    service.observe(observation(0.6, 0.6, 0.0))  # running before the recorder comes
    path = tmp_path / f"live-{odometry_kind}.mcap"
    recorder = record.attach(service, path, record_log=True)
    assert not recorder.closed and recorder.error is None
    observed = drive_and_observe(service, odometry)
    record.detach(service)
    stats = recorder.stats()
    assert stats["closed"] and recorder.error is None
    assert stats["events_dropped"] == 0 and stats["gaps"] == 0

    result = record.replay(path)
    assert result.all_matched, result.first_difference
    assert result.observation_inputs == observed
    assert result.odometry_inputs > 20
    assert result.estimates_compared == stats["inputs"] == observed + result.odometry_inputs
    assert result.gap is None and result.truncated_at is None
    assert result.config.tick_period_ms == 2 and not result.config_replaced
    # Live recordings carry the date a viewer shows, never 1970, and a steady clock to map back.
    now_ns = time.time_ns()
    assert now_ns - 600e9 < result.times_ns[0] <= result.times_ns[-1] <= now_ns
    assert (np.diff(result.times_ns.astype(np.int64)) >= 0).all()
    metadata = record.inspect(path)["metadata"]["libdrom.recording"]
    assert metadata["clock"] == "wall" and int(metadata["steady_start_ns"]) > 0

    summary, = mcap_check(path)
    topics = summary["topics"]
    assert topics["/localization/estimate"] == stats["inputs"]
    assert topics["/localization/pose"] > stats["inputs"]  # one more at attach
    assert topics["/localization/particles"] >= 3  # 10 Hz snapshots over 0.6 s
    assert topics["/table"] == 1 and topics["/localization/state"] == 1
    # The service kept running after the detach.
    before, last = service.get_pose(), odometry.get_pose()
    odometry.set_pose(Pose(last.x + 0.2, last.y, last.heading))
    assert wait_until(lambda: math.hypot(service.get_pose().x - before.x,
                                         service.get_pose().y - before.y) > 0.1)
    service.stop()


def test_lockstep_recording_is_repeatable_to_the_byte_and_replays(tmp_path, table):
    paths = [tmp_path / "a.mcap", tmp_path / "b.mcap", tmp_path / "hooks.mcap"]
    lockstep_recording(paths[0], table_map=table)
    lockstep_recording(paths[1], table_map=table)
    # The low-level hooks record exactly what apply()/observe() record.
    lockstep_recording(paths[2], table_map=table, low_level=True)
    data = [p.read_bytes() for p in paths]
    assert data[0] == data[1] == data[2]

    result = record.replay(paths[0])
    assert result.all_matched and result.estimates_compared == 300 + 30
    assert len(result.truth) == 300 and result.truth_times_ns[0] == 10_000_000
    assert list(result.sequences[:3]) == [1, 2, 3]
    assert result.inputs[9:11] == ["odometry", "observation"]
    assert (result.recorded == result.replayed).all()
    info = record.inspect(paths[0])
    assert info["complete"] and info["metadata"]["libdrom.recording"]["clock"] == "simulated"
    mcap_check(*paths)


def test_uncompressed_and_snapshot_free_recordings_replay(tmp_path):
    path = tmp_path / "plain.mcap"
    lockstep_recording(path, steps=120, compression="none", particle_snapshot_hz=0)
    assert record.replay(path).all_matched
    summary, = mcap_check(path)
    assert "/localization/particles" not in summary["topics"]


def test_changed_configuration_moves_the_estimates(tmp_path):
    path = tmp_path / "run.mcap"
    lockstep_recording(path, steps=200)
    same = record.replay(path, record.recorded_config(path))
    assert same.all_matched and not same.config_replaced
    changed = record.replay(path, loc.LocalizationConfig(particle_count=32, rng_seed=3))
    assert changed.config_replaced and not changed.all_matched
    assert changed.first_difference is not None
    assert changed.max_position_difference_m > 0.0
    assert changed.estimates_compared == same.estimates_compared  # open loop: same inputs
    # Overrides by name over the recorded configuration give the same run as the whole record.
    over = record.replay(path, overrides={"particle_count": 32, "rng_seed": 3})
    assert over.config_replaced and np.array_equal(over.replayed, changed.replayed)


@pytest.mark.parametrize("overrides, message", [
    ({"particle_cout": 32}, "particle_cout: not a LocalizationConfig field"),
    ({"particle_count": 0}, "particle_count: 0 is out of range"),
    ({"particle_count": 2.5}, "particle_count: 2.5 is out of range: must be an integer"),
    ({"observation_injection_ratio": float("nan")}, "observation_injection_ratio: nan"),
])
def test_bad_overrides_are_refused_before_the_file_is_read(tmp_path, overrides, message):
    with pytest.raises(record.ReplayError, match=message):
        record.replay(tmp_path / "never-read.mcap", overrides=overrides)


@pytest.mark.parametrize("bad_path", ["missing-dir/run.mcap", "."])
def test_unwritable_path_raises_at_attach_and_the_service_keeps_running(tmp_path, bad_path):
    odometry = ManualOdometry()
    service = loc.Localization(odometry)
    target = tmp_path / bad_path
    with pytest.raises(OSError, match="cannot create recording file") as error:
        record.attach(service, target)
    assert str(target) in str(error.value)
    odometry.set_pose(Pose(0.3, 0.2, 0.1))
    assert wait_until(lambda: service.get_pose().x > 0.29)
    # And a good path still works afterwards.
    with record.attach(service, tmp_path / "ok.mcap") as recorder:
        odometry.set_pose(Pose(0.31, 0.2, 0.1))
        assert wait_until(lambda: recorder.stats()["inputs"] > 0)
    assert recorder.closed
    service.stop()
    assert record.replay(tmp_path / "ok.mcap").all_matched
    mcap_check(tmp_path / "ok.mcap")


@pytest.mark.parametrize("options, message", [
    ({"compression": "lz4"}, "compression"),
    ({"clock": "utc"}, "clock"),
    ({"chunk_bytes": 0}, "chunk_bytes"),
    ({"particle_snapshot_hz": -1.0}, "particle_snapshot_hz"),
    ({"particle_snapshot_hz": math.nan}, "particle_snapshot_hz"),
    ({"chunk_duration_s": 0.0}, "chunk_duration_s"),
    ({"event_capacity": 4}, "event_capacity"),
])
def test_bad_options_are_refused_before_a_file_is_made(tmp_path, options, message):
    path = tmp_path / "never.mcap"
    with pytest.raises(ValueError, match=message):
        record.Recorder(path, **options)
    assert not path.exists()


def test_recorder_lifecycle(tmp_path):
    odometry = ManualOdometry()
    service = loc.Localization(odometry)
    first = record.attach(service, tmp_path / "first.mcap")
    second = record.attach(service, tmp_path / "second.mcap")  # replaces and finishes first
    assert first.closed and not second.closed
    first.close()  # idempotent, and leaves the second attached
    odometry.set_pose(Pose(0.2, 0.0, 0.0))
    assert wait_until(lambda: second.stats()["inputs"] > 0)
    record.detach(service)
    record.detach(service)  # nothing attached: no-op
    assert second.closed
    with pytest.raises(ValueError, match="simulated"):
        second.set_time_ns(5)
    assert second.time_ns is None
    service.stop()
    for name in ("first.mcap", "second.mcap"):
        assert record.replay(tmp_path / name).all_matched
    mcap_check(tmp_path / "first.mcap", tmp_path / "second.mcap")


def test_full_buffer_drops_with_a_gap_marker_and_ticks_go_on(tmp_path):
    odometry = ManualOdometry()
    service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=1))
    path = tmp_path / "gap.mcap"
    recorder = record.attach(service, path, event_capacity=64, particle_snapshot_hz=0)
    recorder._stall_writer_for_testing(True)
    step = [0]

    def moved():
        step[0] += 1
        odometry.set_pose(Pose(0.001 * step[0], 0.0, 0.0))
        return recorder.stats()["events_dropped"] > 20

    polls = odometry.poll_count
    assert wait_until(moved)
    assert odometry.poll_count > polls + 64  # the tick loop went on while the writer stalled
    recorder._stall_writer_for_testing(False)
    odometry.set_pose(Pose(0.5, 0.0, 0.0))
    assert wait_until(lambda: recorder.stats()["gaps"] >= 1)
    record.detach(service)
    service.stop()
    stats = recorder.stats()
    assert stats["events_dropped"] > 20 and stats["gaps"] >= 1

    result = record.replay(path)
    assert result.gap is not None and result.gap.dropped > 0
    assert result.all_matched and 0 < result.estimates_compared <= result.gap.after_sequence
    mcap_check(path)


KILLED_RUN = """
import sys, threading, time
from velmor import localization as loc, record
from velmor.foundation import Pose
from velmor.hal import ManualOdometry

odometry = ManualOdometry()
service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=2))
recorder = record.attach(service, sys.argv[1], chunk_duration_s=0.1)
t = 0.0
started = time.monotonic()
announced = False
while True:
    t += 0.001
    odometry.set_pose(Pose(0.5 + 0.2 * t, 0.5, 0.1 * t))
    if int(t * 1000) % 20 == 0:
        service.observe(loc.Observation(service.get_pose(), (0.02, 0.02, 0.05)))
    if not announced and time.monotonic() - started > 1.0:
        print("recording", flush=True)
        announced = True
    time.sleep(0.001)
"""


def test_process_killed_mid_run_leaves_a_file_that_replays_up_to_its_cut(tmp_path):
    path = tmp_path / "killed.mcap"
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(KILLED_RUN), str(path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = child.stdout.readline()
        assert line.strip() == "recording", child.stderr.read()
        time.sleep(0.05)
    finally:
        os.kill(child.pid, signal.SIGKILL)
        child.wait(timeout=30)
    assert child.returncode == -signal.SIGKILL

    info = record.inspect(path)
    assert not info["complete"] and info["truncated_at"] is not None
    assert info["chunks"] >= 5  # 0.1 s chunks over a second
    result = record.replay(path)
    assert result.truncated_at == info["truncated_at"]
    assert result.all_matched and result.estimates_compared > 100
    summary, = mcap_check(path, truncated=True)
    assert summary["messages"] == info["messages"]


@pytest.fixture(scope="module")
def good_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("corrupt") / "good.mcap"
    lockstep_recording(path, steps=200, chunk_bytes=4096)
    return path


def _flip(data: bytes, at: int) -> bytes:
    return data[:at] + bytes([data[at] ^ 0x5A]) + data[at + 1:]


@pytest.mark.parametrize("name, damage, error", [
    ("not an MCAP file", lambda d: b"hello, this is not a recording" + d[30:], record.FormatError),
    ("flipped byte in a chunk", lambda d: _flip(d, len(d) // 2), record.FormatError),
    ("flipped byte in the footer", lambda d: _flip(d, len(d) - 12), record.FormatError),
    ("cut inside the header", lambda d: d[:12], record.ReplayError),
    ("empty", lambda d: b"", record.ReplayError),
])
def test_corrupt_and_truncated_files_name_the_offset(tmp_path, good_file, name, damage, error):
    path = tmp_path / "damaged.mcap"
    path.write_bytes(damage(good_file.read_bytes()))
    with pytest.raises(error, match="offset") as raised:
        record.replay(path)
    if error is record.FormatError:
        assert 0 <= raised.value.offset <= path.stat().st_size
        assert str(raised.value.offset) in str(raised.value)


def test_cut_short_file_replays_up_to_its_last_complete_chunk(tmp_path, good_file):
    data = good_file.read_bytes()
    full = record.inspect(good_file)
    assert full["chunks"] >= 4
    path = tmp_path / "cut.mcap"
    path.write_bytes(data[: len(data) * 2 // 3])
    info = record.inspect(path)
    assert 0 < info["messages"] < full["messages"] and info["truncated_at"] is not None
    result = record.replay(path)
    assert result.all_matched and 0 < result.estimates_compared < 230
    assert result.truncated_at == info["truncated_at"]
    mcap_check(path, truncated=True)


def test_unreadable_file_raises_oserror(tmp_path):
    with pytest.raises(OSError, match="nothing-here"):
        record.replay(tmp_path / "nothing-here.mcap")


def test_live_estimator_with_late_fixes_replays_bit_for_bit(tmp_path, table):
    """The estimator's recording carries its options, odometry history and input times: late
    fixes arriving from another thread while the tick loop runs still replay exactly."""
    from velmor import estimator as est

    # A long history: a loaded machine may stall this thread between reading the clock and
    # the call.
    options = est.EstimatorOptions.specified(motion_model=1, accumulate_weights=True, injection=2,
                                   line_edge_likelihood=True, history_ms=60_000)
    odometry = ManualOdometry()
    odometry.set_pose(Pose(0.6, 0.6, 0.0))
    service = est.Estimator(odometry, loc.LocalizationConfig(tick_period_ms=2), options, table)
    service.observe(observation(0.6, 0.6, 0.0))
    assert wait_until(lambda: service.get_uncertainty().particle_count > 0)
    path = tmp_path / "estimator.mcap"
    recorder = record.attach(service, path)
    late = 0
    for i in range(60):
        t = 0.01 * i
        odometry.set_pose(Pose(0.6 + 0.3 * t, 0.6 + 0.1 * t, 0.2 * t))
        time.sleep(0.003)
        fix = observation(0.6 + 0.3 * t, 0.6 + 0.1 * t, 0.2 * t, (0.01, 0.01, 0.05),
                          [loc.SurfaceMeasurement(LINE, (5.0, 0.0), i % 4 == 0, 1.0)])
        if i % 2:
            service.observe(fix, time.monotonic_ns() - 5_000_000)
            late += 1
        else:
            service.observe(fix)
    record.detach(service)
    service.stop()
    assert recorder.stats()["events_dropped"] == 0

    result = record.replay(path)
    assert result.format_version == 2
    assert result.all_matched, result.first_difference
    assert result.observation_inputs == 60 and result.odometry_inputs > 10
    summary, = mcap_check(path)
    assert summary["topics"]["/localization/estimator"] == 1
    assert 0 < summary["topics"]["/localization/timing"] <= result.odometry_inputs + late
