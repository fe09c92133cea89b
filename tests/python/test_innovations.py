"""The truth-free score: the recording's inputs read back as written, innovations that measure
how far an estimate was from each fix in its sigmas, line readings checked against the map,
and the tools scoring recordings that have no ground truth."""

import math

import numpy as np
import pytest

from recording_helpers import lockstep_recording, observation
from velmor import localization as loc
from velmor.filter import EstimatorOptions, OdometryTracker, ParticleFilter
from velmor.flightlog import FlightLogError, read_flight
from velmor.foundation import Pose
from velmor.innovations import innovations, line_consistency, truth_free_score
from velmor.map import SensorOffset, WorldMap
from velmor.replay.cli import main as replay_main
from velmor.tune.cli import main as tune_main

LINE_X_CM = 100.0


def line_table():
    table = WorldMap()
    table.load_from_dict(200.0, 200.0, [{"kind": "line", "startX": LINE_X_CM, "startY": 0.0,
                                         "endX": LINE_X_CM, "endY": 200.0, "widthCm": 2.0}])
    return table


def drive_without_truth(path, fixes=3):
    """A straight drive along y = 1 m across a line at x = 1 m, recorded without ground
    truth: line readings every other step and a full fix every 100th (the first at the start)."""
    from velmor import record

    table = line_table()
    pf = ParticleFilter(loc.LocalizationConfig(particle_count=64, rng_seed=5), table,
                        options=EstimatorOptions.specified())
    tracker = OdometryTracker()
    rec = record.Recorder(path, clock="simulated", wait_when_full=True)
    rec.attached(pf, tracker)
    sensor = SensorOffset(0.0, 0.0)
    for i in range(0, 100 * (fixes - 1) + 1):
        rec.set_time_ns(i * 10_000_000)
        x = 0.9 + 0.001 * i
        reading = Pose(x * 1.01, 1.0, 0.0)
        if i:
            rec.apply(tracker, pf, reading)
        if i % 100 == 0:
            rec.observe(tracker, pf, observation(x, 1.0, 0.0, (0.01, 0.01, 0.02)), reading)
        elif i % 2 == 0:
            on = table.sensor_is_on_line(x * 100.0, 100.0, 0.0, sensor)
            line = loc.SurfaceMeasurement(loc.SurfaceKind.LINE, sensor, on, 0.7)
            rec.observe(tracker, pf, observation(x, 1.0, 0.0, (math.inf,) * 3, [line]), reading)
    rec.close()
    return table


@pytest.fixture(scope="module")
def lockstep_log(tmp_path_factory):
    path = tmp_path_factory.mktemp("innovations") / "lockstep.mcap"
    lockstep_recording(path, steps=300)
    return path


@pytest.fixture(scope="module")
def no_truth_log(tmp_path_factory):
    path = tmp_path_factory.mktemp("innovations") / "no-truth.mcap"
    drive_without_truth(path)
    return path


def test_the_inputs_read_back_as_they_were_recorded(lockstep_log):
    flight = read_flight(lockstep_log)
    assert flight.format_version == 1 and flight.table is None and flight.gap_after is None
    assert len(flight.odometry_readings) == 300 and len(flight.truth) == 300
    # The helper's odometry reads 1 % long in x, 1 % short in y, 2 % over in heading.
    heading = 0.004 * 300
    assert flight.odometry_readings[-1][2] == pytest.approx(np.float32(heading * 1.02), abs=1e-6)
    fixes = flight.fixes()
    assert len(fixes) == 30 and all(f.axes == (True, True, True) for f in fixes if
                                    f.sequence % 5)
    wall_style = [f for f in fixes if not f.axes[2]]
    assert len(wall_style) == 6 and wall_style[0].sigma[:2] == (0.01, 0.01)
    assert np.all(np.diff(flight.estimate_sequences.astype(np.int64)) == 1)


@pytest.mark.parametrize("shift, sigmas", [
    ((0.0, 0.0, 0.0), None),
    ((0.05, 0.0, 0.0), (0.05 / 0.03, 0.05 / 0.01)),  # x: 5 cm over 3 cm, or 1 cm sigma
    ((0.0, 0.0, 0.1), (0.1 / 0.05, None)),  # heading: over 0.05 rad; a wall-style fix is free
])
def test_innovations_are_the_estimate_s_distance_from_each_fix_in_its_sigmas(
        lockstep_log, shift, sigmas):
    flight = read_flight(lockstep_log)
    # The truth itself as the estimate, shifted: every fix sits on the truth.
    by_sequence = np.arange(1, len(flight.estimate_sequences) + 1, dtype=np.uint64)
    at = np.searchsorted(flight.truth_times_ns, flight.estimate_times_ns, side="right") - 1
    poses = flight.truth[at] + np.array(shift)
    found = innovations(flight, by_sequence, poses)
    assert len(found.times_ns) == 30  # the first fix meets estimates made before it
    axis = int(np.argmax(np.abs(shift))) if any(shift) else 0
    column = found.normalised[:, axis]
    if sigmas is None:
        assert np.nanmax(np.abs(found.normalised)) < 0.05
        return
    full, wall = sigmas
    values = -column[np.isfinite(column)]
    assert np.median(values) == pytest.approx(full, rel=0.05)
    if wall is None:
        assert np.count_nonzero(np.isnan(column)) == 6
    else:
        assert values.max() == pytest.approx(wall, rel=0.05)


def test_line_readings_agree_with_a_true_estimate_and_not_with_a_shifted_one(no_truth_log):
    flight = read_flight(no_truth_log)
    assert flight.table is not None and not flight.has_truth
    # The true x of every input from its time: 1 mm per 10 ms step.
    x = 0.9 + 0.001 * flight.estimate_times_ns.astype(float) / 10_000_000
    truth = np.column_stack([x, np.ones_like(x), np.zeros_like(x)])
    mismatched, counted = line_consistency(flight, flight.estimate_sequences, truth)
    assert counted > 0 and mismatched == 0
    shifted = truth + np.array([0.03, 0.0, 0.0])
    mismatched, counted = line_consistency(flight, flight.estimate_sequences, shifted)
    assert mismatched == counted > 0
    good = truth_free_score(flight, flight.estimate_sequences, truth)
    bad = truth_free_score(flight, flight.estimate_sequences, shifted)
    assert good["fixes"] == 2 and good["score"] < 0.1 < 3.0 < bad["score"]


def test_tools_score_a_recording_without_truth(no_truth_log, tmp_path, capsys):
    assert replay_main([str(no_truth_log), "--score", "truth-free",
                        "--set", "particle_count=32"]) == 0
    out = capsys.readouterr().out
    assert "truth-free    2 fixes" in out and "truth         " not in out
    status = tune_main(["--log", str(no_truth_log), "--score", "truth-free", "--trials", "6",
                        "--population", "5", "--workers", "1", "--quiet", "--no-plot",
                        "--out", str(tmp_path / "out")])
    assert status == 0, capsys.readouterr().err
    assert "truth-free score" in (tmp_path / "out" / "table.txt").read_text()


@pytest.mark.parametrize("args, message", [
    (["--score", "truth-free", "--seeds", "1"], "scores recordings only"),
    (["--score", "truth-free", "--log", "{one_fix}"], "1 absolute fix(es)"),
    (["--score", "truth-free", "--log", "{other}"], "cannot be replayed"),
])
def test_tune_refuses_what_the_truth_free_score_cannot_use(tmp_path, capsys, args, message):
    one_fix = tmp_path / "one-fix.mcap"
    drive_without_truth(one_fix, fixes=1)
    other = tmp_path / "other.mcap"
    other.write_bytes(b"\x89MCAP0\r\n" + b"\0" * 64)
    args = [a.format(one_fix=one_fix, other=other) for a in args]
    assert tune_main(args + ["--out", str(tmp_path / "out"), "--quiet"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err


def test_a_file_that_is_no_recording_is_a_clear_error(tmp_path):
    path = tmp_path / "not.mcap"
    path.write_bytes(b"not an mcap file at all")
    with pytest.raises(FlightLogError, match="not.mcap"):
        read_flight(path)
