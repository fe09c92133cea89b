"""velmor.hal's gyro: GyroOdometry's fused heading, its fault outcomes and counters as Python
sees them, and the simulated gyro of velmor.sim."""

import math

import pytest

from velmor.foundation import Pose
from velmor.hal import (GyroCalibration, GyroKind, GyroOdometry, GyroOptions, GyroOutcome,
                        GyroSample, ManualGyro, ManualOdometry)

DT = 0.01


def rig(kind=GyroKind.RATE, **options):
    wheels = ManualOdometry(Pose(0.5, 0.5, 0.0))
    gyro = ManualGyro(kind)
    gyro.set_sample(0.0, 0.0)
    odometry = GyroOdometry(wheels, gyro, GyroCalibration(), GyroOptions(**options))
    odometry.get_pose()
    return wheels, gyro, odometry


def test_heading_comes_from_the_gyro_and_distance_from_the_wheels():
    wheels, gyro, odometry = rig()
    travelled, last = 0.0, Pose(0.5, 0.5, 0.0)
    for i in range(1, 101):
        # The wheels claim a turn the robot never made; the gyro feels the true 0.5 rad/s.
        wheels.set_pose(Pose(0.5 + 0.005 * i, 0.5, 0.002 * i))
        gyro.set_sample(i * DT, 0.5)
        pose, step = odometry.read()
        assert step.outcome == GyroOutcome.FUSED and step.fused
        travelled += math.hypot(pose.x - last.x, pose.y - last.y)
        last = pose
    assert pose.heading == pytest.approx(0.5, abs=1e-6)
    assert travelled == pytest.approx(0.5, abs=1e-5)
    assert step.disagreement == pytest.approx((step.wheel_turn - step.gyro_turn) / step.sigma)
    assert odometry.last_step == step
    assert odometry.counters.fused == 100 and odometry.counters.fallbacks == 0


# (what the gyro does on one reading, the outcome, the counter it lands in)
FAULTS = [
    (lambda g, t: g.set_sample(t, 9.0), GyroOutcome.SATURATED, "saturated"),
    (lambda g, t: g.set_sample(t, 0.1, saturated=True), GyroOutcome.SATURATED, "saturated"),
    (lambda g, t: g.set_sample(t, math.nan), GyroOutcome.NOT_FINITE, "not_finite"),
    (lambda g, t: g.set_sample(t, 400.0), GyroOutcome.JUMP, "jumps"),
    (lambda g, t: g.set_sample(t - 5.0, 0.1), GyroOutcome.JUMP, "jumps"),
    (lambda g, t: g.set_sample(t + 1.0, 0.1), GyroOutcome.SILENT, "silent"),
    (lambda g, t: g.clear(), GyroOutcome.SILENT, "silent"),
]


@pytest.mark.parametrize("fault, outcome, counter", FAULTS)
def test_a_faulty_gyro_falls_back_to_the_wheels_and_is_counted(fault, outcome, counter):
    wheels, gyro, odometry = rig(saturation_rad_s=8.0, max_pending_reads=0)
    wheels.set_pose(Pose(0.51, 0.5, 0.03))
    fault(gyro, DT)
    pose, step = odometry.read()
    assert step.outcome == outcome and not step.fused
    assert pose.heading == pytest.approx(0.03, abs=1e-7)  # the wheels' turn
    assert step.disagreement == 0.0
    assert getattr(odometry.counters, counter) == 1 and odometry.counters.fallbacks == 1


def test_options_and_calibrations_are_checked_and_shown():
    with pytest.raises(ValueError, match="GyroCalibration.scale"):
        GyroCalibration(scale=3.0)
    with pytest.raises(ValueError, match="GyroOptions.max_gap_s"):
        GyroOdometry(ManualOdometry(), ManualGyro(GyroKind.RATE), GyroCalibration(),
                     GyroOptions(max_gap_s=0.0))
    assert GyroOptions().saturation_rad_s == math.inf
    assert "bias_rad_s=0.02" in repr(GyroCalibration(bias_rad_s=0.02))
    assert repr(GyroSample(1.5, 0.25)) == "GyroSample(time_s=1.5, value=0.25, saturated=False)"
    _, gyro, odometry = rig(GyroKind.HEADING)
    assert gyro.read() == GyroSample(0.0, 0.0) and gyro.kind == GyroKind.HEADING
    assert repr(odometry.counters).startswith("GyroCounters(fused=0, pending=0, anchored=1")


def test_the_simulated_gyro_clips_and_flags_what_exceeds_its_range():
    from velmor.sim.gyro import GyroErrors, SimGyro

    gyro = SimGyro(GyroErrors(noise_density=0.0, full_scale_rad_s=4.0, kind=GyroKind.RATE), 7)
    readings = []
    for rate in (1.0, 5.0, -6.0, -2.0):
        gyro.advance(rate * DT, DT)
        readings.append(gyro.sample())
    assert [r[1:] for r in readings] == [(1.0, False), (4.0, True), (-4.0, True), (-2.0, False)]
    assert readings[-1][0] == pytest.approx(4 * DT)


def test_the_simulated_gyro_repeats_per_seed_and_drifts_by_its_errors():
    from velmor.sim.gyro import GyroErrors, SimGyro

    errors = GyroErrors(scale=1.01, bias_rad_s=0.02, bias_walk=1e-3, noise_density=1e-3)
    runs = []
    for seed in (3, 3, 4):
        gyro = SimGyro(errors, seed)
        for _ in range(500):
            gyro.advance(0.01, DT)
        runs.append((gyro.heading, gyro.bias))
    assert runs[0] == runs[1] and runs[0] != runs[2]
    # 5 rad turned 1 % long plus 5 s of a 0.02 rad/s bias, give or take the noise.
    assert runs[0][0] == pytest.approx(5.0 * 1.01 + 0.1 - 2 * math.pi, abs=0.02)


# (scenario, the wheels' heading RMSE must exceed the gyro's by at least this factor)
SCENARIOS = [(None, 1.0), ("slip", 4.0)]


@pytest.mark.parametrize("scenario, factor", SCENARIOS)
def test_the_simulator_reads_its_wheels_with_a_gyro(scenario, factor):
    from velmor.sim.gyro import GyroErrors
    from velmor.sim.run import SimConfig, run

    gyro = GyroErrors(bias_rad_s=0.01, noise_density=1e-4)
    plain = run(SimConfig(seed=2, duration=8.0, scenario=scenario)).summary["odometry"]
    fused = run(SimConfig(seed=2, duration=8.0, scenario=scenario, gyro=gyro)).summary["odometry"]
    assert fused["heading_rmse_deg"] * factor < plain["heading_rmse_deg"]


def _filter(**options):
    from velmor import localization as loc
    from velmor.estimator import EstimatorOptions
    from velmor.filter import OdometryTracker, ParticleFilter

    chosen = EstimatorOptions.specified() if hasattr(EstimatorOptions, "specified") else EstimatorOptions()
    chosen.motion_model = 1
    for name, value in options.items():
        setattr(chosen, name, value)
    config = loc.LocalizationConfig(particle_count=200, rng_seed=4)
    f, tracker = ParticleFilter(config, None, chosen), OdometryTracker()
    tracker.apply(f, Pose(0.5, 0.5, 0.0), time_ns=0)
    return f, tracker


def _slipping_step():
    """A fused reading whose wheels turned 40 deviations more than the gyro felt."""
    wheels, gyro, odometry = rig()
    wheels.set_pose(Pose(0.55, 0.5, 0.2))
    gyro.set_sample(DT, 0.0)
    pose, step = odometry.read()
    assert step.fused and step.disagreement > 30
    return step


# (options, whether the slipping step spreads the cloud more than the same step without it)
EVIDENCE = [({}, False), ({"turn_disagreement_gain": 1.0}, True)]


@pytest.mark.parametrize("options, wider", EVIDENCE)
def test_a_disagreeing_step_widens_the_travel_noise_only_when_asked(options, wider):
    import numpy as np

    step = _slipping_step()
    spreads = []
    for gyro in (None, step):
        f, tracker = _filter(**options)
        tracker.apply(f, Pose(0.55, 0.5, 0.0), time_ns=10_000_000, gyro=gyro)
        spreads.append(np.std(f.positions, axis=0).sum())
    if wider:
        assert spreads[1] > 3 * spreads[0]
    else:
        assert spreads[1] == spreads[0]  # neutral options: the same bits with or without it


def test_a_gyro_run_records_its_steps_and_replays_bit_for_bit(tmp_path):
    from velmor import replay
    from velmor.config import load_estimator_options
    from velmor.sim.run import SimConfig, run

    options = load_estimator_options(None)
    options.turn_disagreement_gain = 0.5
    options.turn_disagreement_collision = 20.0
    options.gyro_turn_noise_scale = 0.1
    path = tmp_path / "gyro.mcap"
    summary = run(SimConfig(seed=3, duration=6.0, scenario="gyro-slip", estimator=options,
                            record=path)).summary
    assert summary["scenario"] == "gyro-slip"
    result = replay.replay(str(path))
    assert result.estimates_compared > 500
    assert result.estimates_matched == result.estimates_compared
    from velmor.flightlog import read_flight

    flight = read_flight(path)
    assert len(flight.gyro_sequences) == len(flight.odometry_sequences)


def test_calibrate_fits_the_gyro_scale_of_a_simulated_recording(tmp_path):
    from velmor.calibrate import calibrate_gyro
    from velmor.config import load_estimator_options
    from velmor.sim.gyro import GyroErrors
    from velmor.sim.run import SimConfig, run

    path = tmp_path / "scaled.mcap"
    run(SimConfig(seed=5, duration=15.0, estimator=load_estimator_options(None),
                  gyro=GyroErrors(scale=1.02, noise_density=1e-4), record=path))
    fitted = calibrate_gyro([str(path)])
    assert fitted.reference == "truth" and fitted.windows > 10
    assert fitted.scale == pytest.approx(1.02, abs=max(3 * fitted.sigma, 0.003))
    # The command line gives the same fit, and a recording without a gyro a clear refusal.
    import json

    from velmor.calibrate.cli import main as calibrate_main

    report = tmp_path / "gyro.json"
    assert calibrate_main([str(path), "--gyro", "--json", str(report)]) == 0
    assert json.loads(report.read_text())["gyro"]["scale"] == fitted.scale
    plain = tmp_path / "plain.mcap"
    run(SimConfig(seed=5, duration=2.0, estimator=load_estimator_options(None), record=plain))
    assert calibrate_main([str(plain), "--gyro"]) == 2
