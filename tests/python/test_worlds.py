"""World families: every drawn world is one the robot can drive (border walls, a route on the
table and off its walls, sensors under the robot), the same seed draws the same world, the
shipped world runs as it always has, the faults keep to their ranges, and held-out families
never tune."""

import dataclasses
import json
import math
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from velmor import sim
from velmor.config import load_estimator_options
from velmor.foundation import Pose
from velmor.sim import families, world_faults
from velmor.sim.robot import BUMPERS, LINE_SENSORS, OdometryErrors
from velmor.sim.route import TURN_CLEARANCE_CM, route_fits, route_problem
from velmor.sim.worlds import WheelErrors, WorldWheels, free_space

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
DRAWN = [name for name, f in families.FAMILIES.items() if name != families.DEFAULT_FAMILY]
STEP_MS = 10


def border_walls(table):
    w, h = table.width_cm, table.height_cm
    return [(s.start_x, s.start_y, s.end_x, s.end_y) for s in table.walls()[-4:]] == [
        (0, 0, w, 0), (w, 0, w, h), (w, h, 0, h), (0, h, 0, 0)]


@pytest.mark.parametrize("name", DRAWN)
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_every_drawn_world_can_be_driven(name, seed):
    world = families.draw(name, seed)
    table, route = world.table, world.route
    assert table.width_cm > 0 and table.height_cm > 0 and border_walls(table)
    assert route_fits(route, table) and route_problem(route, table) is None
    x, y = route.start[0] * 100.0, route.start[1] * 100.0
    assert table.distance_to_nearest_wall(x, y) >= TURN_CLEARANCE_CM, "room to turn at the start"
    contacts = [w for w in route.waypoints if w.contact]
    assert len(contacts) >= 2
    for w in contacts:  # each squaring ends on a wall square to the table
        nearest = table.nearest_wall(w.x * 100.0, w.y * 100.0)
        s = nearest.segment
        assert nearest.distance < 1e-3 and (s.start_x == s.end_x or s.start_y == s.end_y)
    reach_forward = max(abs(o.forward_cm) for o in BUMPERS)
    reach_aside = max(abs(o.strafe_cm) for o in BUMPERS)
    assert all(abs(o.forward_cm) <= reach_forward and abs(o.strafe_cm) <= reach_aside
               for o in world.line_sensors), "line sensors under the robot"
    if name == "odd-sensors":
        assert 2 <= len(world.line_sensors) <= 6
        spacing = min(math.dist((a.forward_cm, a.strafe_cm), (b.forward_cm, b.strafe_cm))
                      for i, a in enumerate(world.line_sensors)
                      for b in world.line_sensors[i + 1:])
        assert spacing >= 2.0
    else:
        assert world.line_sensors == LINE_SENSORS
    assert (world.tick_period_ms is not None) == (name == "between-ticks")


@pytest.mark.parametrize("name", DRAWN)
def test_the_same_seed_draws_the_same_world_and_another_seed_another(name):
    first, again, other = (families.draw(name, s) for s in (5, 5, 6))
    assert first.describe() == again.describe() and first.route == again.route
    assert first.ftmap == again.ftmap
    assert (first.route, first.describe()) != (other.route, other.describe())


def test_a_generated_table_is_its_own_ftmap_document():
    world = families.draw("generated-tables", 2)
    reread = type(world.table)()
    reread.parse_ftmap(world.ftmap)
    assert [(s.kind, s.start_x, s.start_y, s.end_x, s.end_y, s.width_cm)
            for s in reread.segments] == [(s.kind, s.start_x, s.start_y, s.end_x, s.end_y,
                                           s.width_cm) for s in world.table.segments]
    assert free_space(world.table).mean() >= 0.4, "room left to drive"


@pytest.mark.parametrize("name", DRAWN)
def test_the_robot_of_a_drawn_world_stays_on_its_table_and_off_its_walls(name):
    result = sim.run(sim.SimConfig(seed=1, family=name))
    table = result.table
    x_cm, y_cm = result.true_path[:, 0] * 100.0, result.true_path[:, 1] * 100.0
    assert np.all((x_cm > 0) & (x_cm < table.width_cm) & (y_cm > 0) & (y_cm < table.height_cm))
    # Square against a wall, the robot's centre stands 11 cm from it; its sides need 7 cm.
    assert min(table.distance_to_nearest_wall(x, y) for x, y in zip(x_cm, y_cm)) > 9.0
    assert result.summary["family"] == name and result.summary["world"]["family"] == name


@pytest.mark.parametrize("scenario, estimator", [("slip", False), ("push", True)])
def test_the_shipped_route_family_is_the_run_without_a_family(scenario, estimator):
    options = load_estimator_options() if estimator else None
    runs = [sim.run(sim.SimConfig(seed=4, duration=10.0, scenario=scenario, estimator=options,
                                  family=family)) for family in (None, "shipped-route")]
    assert np.array_equal(runs[0].estimate_path, runs[1].estimate_path)
    assert np.array_equal(runs[0].odometry_path, runs[1].odometry_path)
    assert "family" not in runs[0].summary


@pytest.mark.parametrize("config, message", [
    (sim.SimConfig(family="moon"), "unknown world family 'moon'.*shipped-route"),
    (sim.SimConfig(family="odd-sensors", map="small"), "draws its own table and route"),
])
def test_bad_family_choices_are_clear_errors(config, message):
    with pytest.raises(sim.SimError, match=message):
        sim.check(config)


# --- the faults in a drawn world ---------------------------------------------------------------

def test_pushes_keep_to_their_ranges_and_stopped_wheels_stand_still():
    seen = {"stopped": 0, "turning": 0}
    for seed in range(1, 40):
        push = world_faults.scenario("push", seed, STEP_MS, families.draw("shipped-tables", 1))
        (shove,), steps = push.shoves, push.DURATION_MS // STEP_MS
        distance = math.hypot(shove.step[0], shove.step[1]) * steps
        assert 0.05 <= distance <= 0.25 and abs(shove.step[2]) * steps <= math.radians(30.0)
        assert 4000 <= shove.start_ms <= 14000
        seen["stopped" if shove.stopped else "turning"] += 1
        if shove.stopped:
            push.table = None  # no walls in the way
            truth = [1.0, 1.0, 0.0]
            push.disturb(shove.start_ms, truth)
            truth[0] += 0.006  # the driver's step, which the stopped wheels do not make
            push.disturb(shove.start_ms + STEP_MS, truth)
            assert truth[0] == pytest.approx(1.0 + shove.step[0])
            assert push.encoders(shove.start_ms + STEP_MS, 0.006, 0.0) == (0.0, 0.0)
    assert seen["stopped"] and seen["turning"]


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_slip_bursts_and_camera_latency_keep_to_their_ranges(seed):
    world = families.draw("shipped-tables", 1)
    slip = world_faults.scenario("slip", seed, STEP_MS, world)
    reported = [slip.encoders(t, 0.006, 0.0)[0] for t in range(STEP_MS, 60_000, STEP_MS)]
    slipping = [d for d in reported if d != 0.006]
    assert slipping and all(0.006 * 1.1 <= d <= 0.006 * 3.0 for d in slipping)
    camera = world_faults.scenario("camera", seed, STEP_MS, world)
    assert 0 <= camera.LATENCY_MS <= 250 and camera.LATENCY_MS % STEP_MS == 0


def test_every_scenario_reads_the_world_s_own_line_sensors():
    world = families.draw("odd-sensors", 3)
    readings = world.sense(world.table, *world.route.start)
    for name in sim.scenarios.SCENARIOS:
        faults = world_faults.scenario(name, 1, STEP_MS, world)
        offsets = {(m.forward_cm, m.strafe_cm)
                   for m in faults.measurements(0, readings) if m.kind.name == "LINE"}
        allowed = {(o.forward_cm, o.strafe_cm) for o in world.line_sensors}
        assert offsets <= allowed and (offsets or name == "camera"), name


# --- wheels ------------------------------------------------------------------------------------

EXACT = OdometryErrors(1.0, 1.0, 0.0, 0.0, 0.0)
CLEAN = WheelErrors(1.0, 1.0, 0.0, 0.0, 0.0, 0.0)


@pytest.mark.parametrize("errors, moves, expected", [
    # Each wheel's play is counted once it reverses: forward then back ends 1 mm behind.
    (dict(left_backlash_m=0.001, right_backlash_m=0.001), [(0.1, 0.0), (-0.1, 0.0)],
     (-0.001, 0.0, 0.0)),
    # The odometry takes the track for 10 % wider: it sees a turn in place 10 % smaller.
    (dict(track_error=0.1), [(0.0, math.pi / 2)], (0.0, 0.0, math.pi / 2 / 1.1)),
    # A right wheel counting 1 % long curves a straight run to the left.
    (dict(right_scale=1.01), [(0.5, 0.0)], (0.50245, None, 0.005 / 0.2)),
])
def test_world_wheels_count_each_wheel_s_own_errors(errors, moves, expected):
    wheels = WorldWheels(Pose(0.0, 0.0, 0.0), EXACT, np.random.default_rng(1),
                         dataclasses.replace(CLEAN, **errors),
                         np.random.default_rng(2))
    for distance, rotation in moves:
        for _ in range(10):
            wheels.advance(distance / 10, rotation / 10)
    x, y, heading = wheels.reading()
    assert x == pytest.approx(expected[0], abs=1e-4)
    if expected[1] is not None:
        assert y == pytest.approx(expected[1], abs=1e-6)
    assert heading == pytest.approx(expected[2], rel=1e-3, abs=1e-6)


# --- held out ----------------------------------------------------------------------------------

def test_held_out_families_never_tune():
    from velmor.tune import SimCase, make_space, search

    held = [n for n, f in families.FAMILIES.items() if f.held_out]
    assert set(held) >= {"generated-tables", "odd-sensors"}
    assert families.select(group="held-out") == held
    assert set(families.select(group="tuned")) == set(families.FAMILIES) - set(held)
    with pytest.raises(ValueError, match="generated-tables is held out"):
        search(make_space(), [SimCase(1, 1.0, family="generated-tables")], [], {},
               trials=1, progress=False)


def test_the_tuning_command_refuses_a_held_out_family(capsys, tmp_path):
    from velmor.tune.cli import main

    assert main(["--family", "odd-sensors", "--trials", "1", "--out", str(tmp_path / "t"),
                 "--quiet"]) == 2
    assert "odd-sensors is held out" in capsys.readouterr().err
    assert not (tmp_path / "t").exists()


def test_the_accuracy_table_keeps_tuned_and_held_out_families_apart(tmp_path):
    rows_file = tmp_path / "rows.json"
    done = subprocess.run(
        [sys.executable, str(REPO_ROOT / "bench" / "accuracy"), "--seeds", "1",
         "--filter-seeds", "1-2", "--duration", "1", "--scenario", "nominal", "--families",
         "all", "--jobs", "2", "--quiet", "--json", str(rows_file)],
        capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    data = json.loads(rows_file.read_text())
    assert [(r["group"], r["filter"], r["runs"]) for r in data["rows"]] == [
        ("tuned", "localization", 4), ("tuned", "estimator", 4),
        ("held-out", "localization", 6), ("held-out", "estimator", 6)]
    assert {r["family"] for r in data["per_family"]} == set(families.FAMILIES)
    assert "held-out" in done.stdout
