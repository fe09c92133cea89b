"""Odometry calibration: the Python model agrees with the C++ wrapper a robot runs with, a short
simulated calibration drive gives back the wheels' known errors, calibrations compose, and the
command line turns bad input into one-line errors."""

import json
import math
import struct
import zlib

import numpy as np
import pytest

from velmor.calibrate import Calibration, CalibrationError, calibrate, corrected_path, raw_steps
from velmor.calibrate import load_calibration
from velmor.calibrate.cli import DRIVE_ROUTE, main as calibrate_main
from velmor.foundation import Pose
from velmor.hal import CalibratedOdometry, ManualOdometry, OdometryCalibration
from velmor.sim import SimConfig, run
from velmor.sim.errors import SimError

from recording_helpers import lockstep_recording

ERRORS = {"distance_scale": 1.015, "turn_scale": 0.99, "curvature": 0.02}


def wheel_readings(errors, steps=600):
    """Raw float32 readings of wheels with these errors over arcs, turns in place and a
    reverse leg."""
    x, y, heading = 0.4, 0.3, 0.5
    rows = [(x, y, heading)]
    for i in range(steps):
        distance, rotation = [(0.006, 0.003), (0.0, 0.05), (-0.004, 0.0)][(i // 100) % 3]
        measured = distance * errors["distance_scale"]
        turned = rotation * errors["turn_scale"] + errors["curvature"] * distance
        mid = heading + 0.5 * turned
        x, y = x + measured * math.cos(mid), y + measured * math.sin(mid)
        heading = math.remainder(heading + turned, 2.0 * math.pi)
        rows.append((x, y, heading))
    return np.array(rows, dtype=np.float32).astype(np.float64)


@pytest.mark.parametrize("values", [(1.005, 1.005, 0.15), (0.98, 1.012, -0.01), (1.0, 1.0, 0.0)])
def test_the_python_model_is_the_wrapper_s_arithmetic(values):
    readings = wheel_readings(ERRORS)
    source = ManualOdometry(Pose(*readings[0]))
    wrapper = CalibratedOdometry(source, OdometryCalibration(*values))
    from_cpp = [wrapper.get_pose()]
    for row in readings[1:]:
        source.set_pose(Pose(*row))
        from_cpp.append(wrapper.get_pose())
    cpp = np.array([(p.x, p.y, p.heading) for p in from_cpp])
    python = corrected_path(raw_steps(readings), np.array(values), readings[0])
    assert np.max(np.abs(cpp[:, :2] - python[:, :2])) < 2e-6
    heading = np.remainder(cpp[:, 2] - python[:, 2] + math.pi, 2 * math.pi) - math.pi
    assert np.max(np.abs(heading)) < 2e-6
    if values == (1.0, 1.0, 0.0):
        assert np.array_equal(cpp, readings.astype(np.float32))  # passed through bit for bit


def test_a_calibration_refined_on_its_own_output_composes_into_one():
    first = Calibration(1.01, 0.995, 0.03)
    second = Calibration(0.998, 1.004, -0.01)
    readings = wheel_readings(ERRORS)
    source = ManualOdometry(Pose(*readings[0]))
    chained = CalibratedOdometry(CalibratedOdometry(source, first.to_hal()), second.to_hal())
    single = CalibratedOdometry(source, first.then(second).to_hal())
    for row in readings:
        source.set_pose(Pose(*row))
        a, b = chained.get_pose(), single.get_pose()
        assert math.hypot(a.x - b.x, a.y - b.y) < 1e-5 and abs(a.heading - b.heading) < 1e-5


@pytest.fixture(scope="module")
def drive(tmp_path_factory):
    """Forty seconds of the calibration route by wheels with known errors, recorded."""
    path = tmp_path_factory.mktemp("calibrate") / "drive.mcap"
    run(SimConfig(seed=5, duration=40.0, route=DRIVE_ROUTE, record=path,
                  odometry_errors=ERRORS))
    return path


def test_a_calibration_drive_gives_back_the_wheels_errors(drive, tmp_path):
    fitted = calibrate([str(drive)])
    assert fitted.details["fixes"] >= 6
    for key, tolerance in (("distance_scale", 0.004), ("turn_scale", 0.002),
                           ("curvature", 0.004)):
        value, truth = getattr(fitted, key), ERRORS[key]
        assert abs(value - truth) < tolerance, (key, value, truth)
        assert abs(value - truth) < 3 * fitted.ci95[key], (key, value, truth, fitted.ci95)
    # The file reads back to the same calibration, and the simulator drives through it.
    fitted.save(tmp_path / "calibration.json")
    assert load_calibration(tmp_path / "calibration.json").values().tolist() == \
        fitted.values().tolist()
    raw = run(SimConfig(seed=6, duration=20.0, odometry_errors=ERRORS)).summary
    calibrated = run(SimConfig(seed=6, duration=20.0, odometry_errors=ERRORS,
                               calibration=fitted.to_hal())).summary
    assert calibrated["odometry"]["position_rmse_cm"] < 0.5 * raw["odometry"]["position_rmse_cm"]


def test_the_identity_calibration_leaves_a_run_unchanged():
    plain = run(SimConfig(seed=2, duration=3.0))
    through = run(SimConfig(seed=2, duration=3.0, calibration=Calibration().to_hal()))
    assert np.array_equal(plain.estimate_path, through.estimate_path)


def _other_version(path):
    """The recording at path rewritten as format version 9 (chunks and data CRCs redone)."""
    data = bytearray(path.read_bytes())
    old, new = b'"format_version":1', b'"format_version":9'
    assert data.count(old) == 1
    data[data.index(old):data.index(old) + len(old)] = new
    pos = 8
    while pos < len(data):
        opcode, length = data[pos], struct.unpack_from("<Q", data, pos + 1)[0]
        body = pos + 9
        if opcode == 0x06:  # chunk: its records' CRC
            size = struct.unpack_from("<I", data, body + 28)[0]
            at = body + 32 + size
            records = bytes(data[at + 8:at + 8 + struct.unpack_from("<Q", data, at)[0]])
            struct.pack_into("<I", data, body + 24, zlib.crc32(records))
        elif opcode == 0x0F:  # data end: the CRC of everything before it
            struct.pack_into("<I", data, body, zlib.crc32(bytes(data[:pos])))
            break
        pos = body + length
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("case, message", [
    ("no fixes", "no absolute fixes"),
    ("one fix", "a single absolute fix"),
    ("another format version", "format version 9"),
    ("not a recording", "not.mcap"),
    ("missing", "cannot"),
])
def test_bad_recordings_are_one_line_errors(tmp_path, capsys, case, message):
    from velmor import localization as loc
    from velmor import record
    from velmor.filter import EstimatorOptions, OdometryTracker, ParticleFilter

    path = tmp_path / "not.mcap"
    if case in ("no fixes", "one fix"):
        pf, tracker = ParticleFilter(loc.LocalizationConfig(particle_count=16),
                                     options=EstimatorOptions.specified()), \
            OdometryTracker()
        rec = record.Recorder(path, clock="simulated", wait_when_full=True)
        rec.attached(pf, tracker)
        for i in range(1, 30):
            rec.set_time_ns(i * 10_000_000)
            rec.apply(tracker, pf, Pose(0.01 * i, 0.0, 0.0))
            if case == "one fix" and i == 5:
                rec.observe(tracker, pf, loc.Observation(Pose(0.05, 0.0, 0.0),
                                                         (0.01, 0.01, 0.02)))
        rec.close()
    elif case == "another format version":
        lockstep_recording(path, steps=20, compression="none")
        _other_version(path)
    elif case == "not a recording":
        path.write_text("hello")
    out = tmp_path / "calibration.json"
    assert calibrate_main([str(path), "--out", str(out)]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("velmor.calibrate: error:"), err
    assert message in err and not out.exists()


GOOD = {"format": "velmor.odometry-calibration", "version": 1, "distance_scale": 1,
        "turn_scale": 1, "curvature": 0}


@pytest.mark.parametrize("document, message", [
    ({"format": "something else"}, "not an odometry calibration"),
    ({"format": "velmor.odometry-calibration", "version": 2}, "version 2"),
    ({"format": "velmor.odometry-calibration", "version": 1, "distance_scale": 0.1,
      "turn_scale": 1, "curvature": 0}, "distance_scale must be a number in [0.5, 2]"),
    ({"format": "velmor.odometry-calibration", "version": 1, "distance_scale": 1,
      "turn_scale": 1, "curvature": "bent"}, "curvature must be a number"),
    ({"format": "velmor.odometry-calibration", "version": True}, "version True"),
    ({**GOOD, "turn_scale": 10**400}, "turn_scale must be a number"),
    ({**GOOD, "ci95": [0.1, 0.1, 0.1]}, "ci95 must be an object of distance_scale"),
    ({**GOOD, "ci95": {"distance_scale": 0.1, "turn_scale": -1, "curvature": 0}},
     "ci95: turn_scale must be a number in [0, inf]"),
    ({**GOOD, "details": "fitted"}, "details must be an object"),
])
def test_bad_calibration_files_are_refused_by_name(tmp_path, document, message):
    path = tmp_path / "c.json"
    path.write_text(json.dumps(document))
    with pytest.raises(CalibrationError, match="c.json") as error:
        load_calibration(path)
    assert message in str(error.value)


@pytest.mark.parametrize("values, message", [
    ({"distance_scale": 0.0}, "distance_scale must be a number in [0.5, 2]"),
    ({"wheel_base": 0.2}, "unknown odometry error 'wheel_base'"),
])
def test_the_simulator_refuses_impossible_wheels(values, message):
    with pytest.raises(SimError, match=message.replace("[", r"\[").replace("]", r"\]")):
        run(SimConfig(duration=1.0, odometry_errors=values))
    with pytest.raises(ValueError, match="OdometryCalibration"):
        OdometryCalibration(distance_scale=5.0)


def test_a_python_source_stays_alive_inside_the_wrapper_and_polls_from_a_native_thread():
    import gc

    from velmor.hal import IOdometry, _poll_from_native_thread

    class Forward(IOdometry):
        def __init__(self):
            super().__init__()
            self.x = 0.0

        def get_pose(self):
            self.x += 0.0101
            return Pose(self.x, 0.0, 0.0)

    wrapper = CalibratedOdometry(Forward(), OdometryCalibration(distance_scale=1.01))
    gc.collect()
    poses = _poll_from_native_thread(wrapper, 5)
    assert [round(p.x, 6) for p in poses] == [0.0101, 0.0201, 0.0301, 0.0401, 0.0501]


def test_late_camera_fixes_are_placed_where_they_were_captured(tmp_path):
    """A recording of the estimator (format version 2) says when each late camera fix was
    captured; the fit places it there, so 80 ms of latency leaves no trace in the residuals."""
    from velmor.calibrate.fit import track
    from velmor.flightlog import read_flight
    from velmor.config import load_estimator_options as estimator_options

    path = tmp_path / "camera.mcap"
    run(SimConfig(seed=4, duration=30.0, route=DRIVE_ROUTE, record=path, scenario="camera",
                  estimator=estimator_options(), odometry_errors=ERRORS))
    flight = read_flight(path)
    assert flight.format_version == 2
    late = [f for f in flight.fixes() if f.capture_ns is not None]
    assert len(late) > 40 and all(f.capture_ns < f.time_ns for f in late)
    tr = track(flight)
    placed = {int(flight.odometry_clock_ns[row]) + round(fraction * 10_000_000)
              for row, fraction in zip(tr.fix_rows, tr.fix_fractions)}
    assert {f.capture_ns for f in late} <= placed
    fitted = calibrate([str(path)])
    assert fitted.details["residual_rms_sigmas"] < 1.5
    for key, tolerance in (("distance_scale", 0.004), ("turn_scale", 0.002),
                           ("curvature", 0.004)):
        assert abs(getattr(fitted, key) - ERRORS[key]) < tolerance, key
