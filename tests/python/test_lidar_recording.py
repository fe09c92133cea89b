"""Lidar scans around the filter: recorded with their observation and replayed bit for bit, read
again by the independent MCAP reader with the viewer's laser scan, refused by name when bad
without changing anything, and drawn on the live page with the beacon posts."""

from __future__ import annotations

import json
import math
import time
import urllib.request

import numpy as np
import pytest

from recording_helpers import mcap_check, observation
from test_live import _check, _summary
from velmor import live, record
from velmor import localization as loc
from velmor.estimator import LidarMount
from velmor.filter import EstimatorOptions, OdometryTracker, ParticleFilter
from velmor.foundation import Pose
from velmor.map import BeaconMap, WorldMap
from velmor.sim.lidar import Lidar, LidarModel


@pytest.fixture(scope="module")
def table(tables_dir):
    return WorldMap.from_file(tables_dir / "competition.ftmap.json")


@pytest.fixture(scope="module")
def beacons(tables_dir):
    return BeaconMap.from_file(tables_dir / "competition.beacons.json")


@pytest.fixture(scope="module")
def posts(beacons):
    return beacons.side("left").posts


def path_at(t_ns: int) -> tuple[float, float, float]:
    t = t_ns * 1e-9
    return 1.0 + 0.2 * math.cos(t), 0.8 + 0.1 * math.sin(2.0 * t), 0.3 * t


def off_the_robot(scan):
    mount = scan.mount
    mount.offset = (45.0, 30.0)
    scan.mount = mount


def scanned_run(table, beacons, recorder, steps: int = 100, attach=None, before_step=None,
                beacons_at_start: bool = True):
    """A filter ticking at 100 Hz with a lidar at 10 Hz, each scan observed with a fix 30 ms
    after it started; returns the estimates after every input and the scans. before_step(pf,
    step) runs before each tick."""
    lidar = Lidar(table, beacons.side("left").posts, LidarModel(mount=(6.0, -2.0, 0.4)))
    rng = np.random.default_rng(3)
    # Scans scored against the posts (the recommended model): the recording keeps the beacon
    # map the filter was given, so replay scores them the same.
    pf = ParticleFilter(loc.LocalizationConfig(particle_count=128, rng_seed=5), table,
                        EstimatorOptions(lidar_model=1))
    if beacons_at_start:
        pf.set_beacons(beacons, "left")
    tracker = OdometryTracker()
    if attach is None:
        recorder.attached(pf, tracker, timed=True)
    else:
        attach(pf, tracker)
    estimates, scans = [], []
    for step in range(steps):
        if before_step is not None:
            before_step(pf, step)
        now = 1_000_000_000 + step * 10_000_000
        tracker.apply(pf, Pose(*path_at(now)), now, recorder)
        estimates.append(pf.estimate)
        if step % 10 == 9:
            start = now - 30_000_000
            scan = lidar.scan(start, path_at, rng)
            scans.append(scan)
            tracker.observe(pf, observation(*path_at(start)), capture_time_ns=start,
                            recorder=recorder, scan=scan)
            estimates.append(pf.estimate)
    return pf, tracker, estimates, scans


def test_a_run_with_scans_replays_bit_for_bit_and_reads_in_the_published_schemas(
        tmp_path, table, beacons):
    path = tmp_path / "scans.mcap"
    with record.Recorder(path, clock="simulated", wait_when_full=True) as recorder:
        _, _, estimates, scans = scanned_run(table, beacons, recorder)
    result = record.replay(path)
    assert result.verdict == "identical" and result.format_version == 2
    applied = np.array([(p.x, p.y, p.heading) for p in estimates], dtype=result.replayed.dtype)
    assert np.array_equal(result.replayed, applied)
    [summary] = mcap_check(path)
    topics = summary["topics"]
    assert topics["/localization/scan"] == len(scans) == 10
    assert topics["/sensors/lidar"] == topics["/sensors/lidar/objects"] == 10
    # A served recording offers them to the page as they were recorded.
    with live.serve_recording(path, speed=100.0) as server:
        with urllib.request.urlopen(server.url + "recording.json", timeout=10) as response:
            document = json.load(response)
    assert document["left_out"] == 0
    shown = [m["message"] for m in document["messages"] if m["topic"] == "/sensors/lidar"]
    assert len(shown) == 10 and len(shown[-1]["ranges"]) == len(scans[-1])


@pytest.mark.parametrize("beacons_at_start, side", [(False, "left"), (True, "right")],
                         ids=["first-set-mid-run", "other-side"])
def test_beacons_set_mid_run_are_recorded_there_and_replay_bit_for_bit(tmp_path, table, beacons,
                                                                       beacons_at_start, side):
    path = tmp_path / "set.mcap"
    with record.Recorder(path, clock="simulated", wait_when_full=True) as recorder:
        def before_step(pf, step):
            if step == 5:
                pf.set_beacons(beacons, side, recorder=recorder)
        _, _, estimates, _ = scanned_run(table, beacons, recorder, steps=40,
                                         before_step=before_step,
                                         beacons_at_start=beacons_at_start)
    result = record.replay(path)
    assert result.verdict == "identical"
    applied = np.array([(p.x, p.y, p.heading) for p in estimates], dtype=result.replayed.dtype)
    assert np.array_equal(result.replayed, applied)
    [summary] = mcap_check(path)
    assert summary["topics"]["/localization/beacons"] == (2 if beacons_at_start else 1)


def test_bad_beacons_mid_run_are_refused_and_leave_the_filter_and_recording_as_they_were(
        tmp_path, table, beacons):
    path = tmp_path / "bad-beacons.mcap"
    with record.Recorder(path, clock="simulated", wait_when_full=True) as recorder:
        def before_step(pf, step):
            if step != 15:
                return
            estimate, inputs = pf.estimate, recorder.stats()["inputs"]
            with pytest.raises(ValueError, match="top"):
                pf.set_beacons(beacons, "top", recorder=recorder)
            assert pf.estimate == estimate and recorder.stats()["inputs"] == inputs
        scanned_run(table, beacons, recorder, steps=30, before_step=before_step)
    assert record.replay(path).verdict == "identical"
    [summary] = mcap_check(path)
    assert summary["topics"]["/localization/beacons"] == 1


@pytest.mark.parametrize("spoil, message", [
    (lambda s: setattr(s, "ranges_cm", np.where(np.arange(len(s)) == 4, np.nan, s.ranges_cm)),
     r"LidarScan ranges_cm\[4\]: is nan"),
    (lambda s: setattr(s, "angles_rad", s.angles()[::-1].copy()), r"LidarScan angles_rad\[1\]"),
    (lambda s: setattr(s, "revolution_ns", 0), "LidarScan revolution_ns: must lie in"),
    (off_the_robot, "LidarScan mount.offset: .* off the robot"),
])
def test_a_bad_scan_is_refused_by_name_and_changes_nothing(tmp_path, table, beacons, spoil,
                                                           message):
    path = tmp_path / "bad.mcap"
    with record.Recorder(path, clock="simulated", wait_when_full=True) as recorder:
        pf, tracker, _, scans = scanned_run(table, beacons, recorder, steps=20)
        scan = scans[-1]
        spoil(scan)
        cloud = (pf.positions.copy(), pf.headings.copy(), pf.weights.copy())
        anchor, inputs = tracker.anchor, recorder.stats()["inputs"]
        with pytest.raises(ValueError, match=message):
            tracker.observe(pf, observation(1.0, 0.8, 0.0), capture_time_ns=pf.clock,
                            recorder=recorder, scan=scan)
        after = (pf.positions, pf.headings, pf.weights)
        assert all(np.array_equal(a, b) for a, b in zip(after, cloud))
        assert tracker.anchor == anchor
        assert recorder.stats()["inputs"] == inputs
    assert record.replay(path).verdict == "identical"


def test_the_live_page_gets_the_scan_the_circles_and_the_posts(table, beacons, posts):
    with live.serve(None, beacons=list(posts)) as server:
        client = _check(f"ws://127.0.0.1:{server.port}/", "--seconds", "4")
        deadline = time.monotonic() + 30.0
        while server.stats()["clients"] == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)  # it subscribes
        scanned_run(table, beacons, server, steps=40, attach=server.attached)
        summary = _summary(client)
    assert summary["invalid"] == 0
    assert 1 <= summary["messages"]["/sensors/lidar"] <= 4
    assert 1 <= summary["messages"]["/sensors/lidar/objects"] <= 4
