"""The simulator's fault scenarios, the estimator in the simulator, the NEES measure and the
accuracy table."""

import json
import math
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from velmor import localization as loc
from velmor import sim
from velmor.estimator import EstimatorOptions, MotionModel
from velmor.config import ConfigError, load_estimator_options
from velmor.sim import scenarios
from velmor.sim.nees import consistency, nees
from velmor.sim.robot import BUMPERS, LINE_SENSORS, Readings
from velmor.sim.tables import load_table

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
STEP_MS = 10
QUIET = Readings(line=(True, False, False, True), bumper=(False,) * 4)


def steps(ms):
    return range(STEP_MS, ms + 1, STEP_MS)


# --- the hooks ---------------------------------------------------------------------------------

def test_miscalibrated_wheels_curve_the_odometry():
    errors = scenarios.scenario("miscalibrated", 3, STEP_MS).odometry_errors(
        np.random.default_rng(3), 1.0)
    assert errors.distance_scale == pytest.approx(1.005)
    assert errors.turn_scale == pytest.approx(1.005)
    assert abs(errors.curvature) == pytest.approx(0.03 / scenarios.WHEEL_BASE_M)


def test_slip_bursts_report_motion_the_robot_did_not_make():
    slip = scenarios.scenario("slip", 5, STEP_MS)
    reported = [slip.encoders(t, 0.006, 0.0) for t in steps(60_000)]
    slipping = [d for d, _ in reported if d != 0.006]
    assert 0.05 < len(slipping) / len(reported) < 0.2, "bursts of 0.2-0.5 s, about one in 4 s"
    assert all(0.006 * 1.5 <= d <= 0.006 * 2.5 for d in slipping)
    assert any(r != 0.0 for _, r in reported), "a slipping robot also reads a spurious turn"


def test_a_push_moves_the_robot_12_cm_and_turns_it_10_degrees_once():
    push = scenarios.scenario("push", 8, STEP_MS)
    truth = [1.0, 1.0, 0.5]
    moved = [t for t in steps(20_000) if push.disturb(t, truth)]
    assert 6_000 < moved[0] and moved[-1] - moved[0] == 190
    assert math.hypot(truth[0] - 1.0, truth[1] - 1.0) == pytest.approx(0.12)
    assert abs(truth[2] - 0.5) == pytest.approx(math.radians(10.0))


@pytest.mark.parametrize("start, toward", [
    ((1.5, 0.13, math.pi / 2), -math.pi / 2),  # its back 2 cm off the border, shoved into it
    ((0.13, 1.0, 0.0), math.pi),  # the same at the left border, shoved sideways
])
def test_the_walls_stop_a_shove_as_they_stop_the_robot(start, toward):
    table, _ = load_table("competition")
    truth = list(start)
    step = (0.006 * math.cos(toward), 0.006 * math.sin(toward), 0.0)
    moved = [scenarios.shove(table, truth, step) for _ in range(20)]
    assert moved[0] and not moved[-1], "it moves up to the wall, then no farther"
    for x, y in scenarios.outline_cm(table, truth):
        assert 0.0 <= x <= table.width_cm and 0.0 <= y <= table.height_cm
    away = (-step[0], -step[1], 0.0)
    assert scenarios.shove(table, truth, away), "a shove away from the wall still moves it"


def test_a_robot_shoved_off_its_line_stops_and_aims_again():
    from velmor.sim.robot import Driver
    from velmor.sim.route import Waypoint

    driver = Driver([Waypoint(1.0, 1.0)], STEP_MS / 1000.0)
    assert driver.command(0.0, 1.0, 0.0)[0] > 0.0, "facing it, it drives towards it"
    # Shoved past the waypoint's side: it lies behind the robot now.
    assert driver.command(1.2, 1.05, 0.0) == (0.0, 0.0)
    assert driver.phase == "turn"
    assert driver.command(1.2, 1.05, 0.0)[1] != 0.0, "turning in place towards it"


def test_the_camera_delivers_every_half_second_80_ms_late_and_no_line_sensor_reads():
    camera = scenarios.scenario("camera", 2, STEP_MS)
    deliveries = [(t, d) for t in steps(3_000) for d in camera.deliveries(t, (1.0, 0.5, 0.2))]
    assert [(t, d.capture_ms) for t, d in deliveries] == [
        (580, 500), (1080, 1000), (1580, 1500), (2080, 2000), (2580, 2500)]
    observation = deliveries[0][1].observation
    assert tuple(observation.sigma) == pytest.approx((0.01, 0.01, math.radians(2.0)))
    assert math.hypot(observation.pose.x - 1.0, observation.pose.y - 0.5) < 0.05
    kinds = {m.kind for m in camera.measurements(0, QUIET)}
    assert kinds == {loc.SurfaceKind.WALL}


def test_dropouts_leave_line_readings_out_for_a_while():
    dropouts = scenarios.scenario("dropouts", 4, STEP_MS)
    counts = [len(dropouts.measurements(t, QUIET)) for t in steps(20_000)]
    full = len(LINE_SENSORS) + len(BUMPERS)
    assert min(counts) >= len(BUMPERS) and max(counts) == full
    assert 0.2 < sum(c < full for c in counts) / len(counts) < 0.9


def test_an_unknown_scenario_is_a_clear_error():
    with pytest.raises(sim.SimError, match="unknown scenario 'icy'.*nominal"):
        scenarios.scenario("icy", 1, STEP_MS)


@pytest.mark.parametrize("content, message", [
    ("{", "not valid JSON"),
    ('{"motion_model": 1}', "options"),
    ('{"options": {"history_ms": -3}}', "history_ms"),
    ('{"options": {"no_such": 1}}', "no_such"),
])
def test_a_bad_estimator_file_names_the_problem(tmp_path, content, message):
    path = tmp_path / "estimator.json"
    path.write_text(content)
    with pytest.raises(ConfigError, match=message):
        load_estimator_options(path)


def test_without_a_file_the_options_are_the_recommended_ones():
    options = load_estimator_options()
    assert options.motion_model == MotionModel.PARTICLE_FRAME and options.line_edge_likelihood
    assert options == EstimatorOptions()


# --- NEES ------------------------------------------------------------------------------------

def test_nees_of_errors_drawn_from_the_covariance_averages_the_degrees_of_freedom():
    rng = np.random.default_rng(1)
    cov = np.array([[4e-4, 1e-4, 0.0], [1e-4, 1e-4, 0.0], [0.0, 0.0, 1e-3]])
    truths = np.zeros((20_000, 3))
    estimates = rng.multivariate_normal(np.zeros(3), cov, size=len(truths))
    position, heading = nees(estimates, truths, [cov] * len(truths))
    assert position.mean() == pytest.approx(2.0, rel=0.05)
    assert heading.mean() == pytest.approx(1.0, rel=0.05)
    summary = consistency(estimates, truths, [cov] * len(truths))
    assert summary["position_nees"] == pytest.approx(position.mean())
    assert consistency(estimates, truths, []) == {}


def test_a_consistent_filter_lies_beyond_the_99_percent_bound_one_step_in_a_hundred():
    # And an overconfident stretch from a disturbance on is counted apart.
    rng = np.random.default_rng(2)
    cov = np.diag([1e-4, 1e-4, 1e-3])
    truths = np.zeros((20_000, 3))
    estimates = rng.multivariate_normal(np.zeros(3), cov, size=len(truths))
    summary = consistency(estimates, truths, [cov] * len(truths))
    assert summary["beyond_99"] == pytest.approx(0.01, abs=0.003)
    assert "beyond_99_disturbed" not in summary
    estimates[15_000:, 0] += 0.1  # 10 sigma off from step 15000 on
    summary = consistency(estimates, truths, [cov] * len(truths), disturbed_from=10_000)
    assert summary["beyond_99_disturbed"] == pytest.approx(0.5, abs=0.01)
    assert summary["beyond_99"] == pytest.approx(0.25, abs=0.01)


# --- runs ------------------------------------------------------------------------------------

@pytest.mark.parametrize("scenario", list(scenarios.SCENARIOS))
@pytest.mark.parametrize("estimator", [False, True])
def test_every_scenario_runs_with_either_filter_and_repeats(scenario, estimator):
    options = load_estimator_options() if estimator else None
    config = sim.SimConfig(seed=6, duration=3.0, scenario=scenario, estimator=options)
    first, second = sim.run(config), sim.run(config)
    assert first.summary["scenario"] == scenario
    assert first.summary["filter"] == ("estimator" if estimator else "localization")
    assert np.array_equal(first.estimate_path, second.estimate_path)
    assert first.summary["estimate"]["position_nees"] > 0.0


def test_the_estimator_folds_the_late_camera_in_where_localization_lags():
    runs = {kind: sim.run(sim.SimConfig(seed=2, duration=10.0, scenario="camera",
                                        estimator=load_estimator_options() if kind else None))
            for kind in (False, True)}
    assert (runs[True].summary["estimate"]["position_rmse_cm"]
            < 0.6 * runs[False].summary["estimate"]["position_rmse_cm"])


@pytest.mark.parametrize("scenario, seed, duration", [
    ("camera", 4, 3.0),  # late fixes
    ("ranges-push", 6, 11.0),  # distance readings, a push noticed and recovered from
])
def test_a_recorded_estimator_run_replays_bit_for_bit(tmp_path, scenario, seed, duration):
    from velmor import record

    path = tmp_path / "run.mcap"
    run = sim.run(sim.SimConfig(seed=seed, duration=duration, scenario=scenario,
                                estimator=load_estimator_options(), record=path))
    if scenario == "ranges-push":
        assert record.inspect(path)["topics"]["/localization/ranges"] > 0
        assert run.summary["detections"]  # times of the noticed collisions
    result = record.replay(path)
    assert result.format_version == 2 and result.options == load_estimator_options()
    assert result.all_matched, result.first_difference
    assert result.estimates_compared == run.summary["ticks"] + run.summary["observations"]


@pytest.mark.parametrize("scenario, seed, attach_ms", [
    ("slip", 3, 2_500),  # wheel slips, which the process noise widens for
    ("push", 8, 3_000),
])
def test_an_estimator_run_recorded_from_mid_run_replays_bit_for_bit(tmp_path, monkeypatch,
                                                                    scenario, seed, attach_ms):
    # The recorder joins a run whose parts (the process noise's averages and slip watch, the
    # detector's clocks) are already busy: the file must carry them.
    import importlib

    from recording_helpers import mcap_check
    from velmor import record
    from velmor.sim import localizers

    sim_run = importlib.import_module("velmor.sim.run")  # the module, not its run()

    path = tmp_path / "late.mcap"
    started = []

    def late_recording(*args):
        localizer = localizers.localizer(*args)
        after_step = localizer.after_step

        def step(t_ms):
            if t_ms == attach_ms:
                recorder = record.Recorder(path, clock="simulated", wait_when_full=True)
                recorder.attached(localizer.filter, localizer.tracker, timed=True)
                localizer.recorder = recorder
                started.append(recorder)
            if localizer.recorder is not None:
                localizer.recorder.set_time_ns(t_ms * 1_000_000)
            after_step(t_ms)

        localizer.after_step = step
        return localizer

    monkeypatch.setattr(sim_run, "make_localizer", late_recording)
    options = EstimatorOptions()
    options.adaptive_process_noise = True
    options.max_wheel_accel_mps2 = 15.0
    options.slip_noise_scale = 20.0
    sim.run(sim.SimConfig(seed=seed, duration=6.0, scenario=scenario, estimator=options))
    started[0].close()
    mcap_check(path)  # the estimator's state, with the process noise's, fits its schema
    result = record.replay(path)
    assert result.estimates_compared > 100
    assert result.all_matched, result.first_difference


def test_the_command_line_runs_a_scenario_with_the_estimator(tmp_path):
    summary_file = tmp_path / "summary.json"
    done = subprocess.run(
        [sys.executable, "-m", "velmor.sim", "--scenario", "push", "--estimator",
         "--duration", "2", "--out", "", "--json", str(summary_file)],
        capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "push, the estimator filter" in done.stdout and "position NEES" in done.stdout
    summary = json.loads(summary_file.read_text())
    assert summary["scenario"] == "push" and summary["filter"] == "estimator"
    bad = subprocess.run([sys.executable, "-m", "velmor.sim", "--scenario", "icy"],
                         capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert bad.returncode == 2 and "invalid choice: 'icy'" in bad.stderr


def test_the_accuracy_table_prints_both_filters(tmp_path):
    rows_file = tmp_path / "rows.json"
    done = subprocess.run(
        [sys.executable, str(REPO_ROOT / "bench" / "accuracy"), "--seeds", "1-2",
         "--duration", "2", "--scenario", "nominal", "--scenario", "camera", "--jobs", "1",
         "--json", str(rows_file)],
        capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    rows = json.loads(rows_file.read_text())["rows"]
    assert [(r["scenario"], r["filter"]) for r in rows] == [
        ("nominal", "localization"), ("nominal", "estimator"),
        ("camera", "localization"), ("camera", "estimator")]
    assert all(r["seeds"] == 2 for r in rows)
    assert "wall time" in done.stdout and "camera" in done.stdout
