"""The simulation demo: a short real run end to end, and its building blocks."""

import json
import math
import subprocess
import sys

import numpy as np
import pytest

from velmor import sim
from velmor.foundation import Pose
from velmor.map import WorldMap

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def competition(tables_dir):
    return WorldMap.from_file(str(tables_dir / "competition.ftmap.json"))


def run_sim(tmp_path, *args):
    png, summary_file = tmp_path / "out" / "sim.png", tmp_path / "summary.json"
    done = subprocess.run(
        [sys.executable, "-m", "velmor.sim", *args, "--out", str(png), "--json", str(summary_file)],
        capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr
    return done, json.loads(summary_file.read_text()), png


def test_short_run_beats_dead_reckoning_and_writes_its_outputs(tmp_path):
    # A line-dense table and a sloppier odometry make four seconds enough to tell them apart.
    done, summary, png = run_sim(tmp_path, "--map", "dense200", "--odometry-error", "3",
                                 "--seed", "1", "--duration", "4")
    estimate, odometry = summary["estimate"], summary["odometry"]
    assert summary["duration_s"] == pytest.approx(4.0)
    assert summary["ticks"] > 0 and summary["observations"] > 10
    assert summary["resyncs"][0]["kind"] == "start zone"
    assert odometry["position_rmse_cm"] > 2.0
    assert estimate["position_rmse_cm"] < 0.5 * odometry["position_rmse_cm"]
    assert estimate["position_max_cm"] < odometry["position_max_cm"]

    data = png.read_bytes()
    assert data.startswith(PNG_SIGNATURE) and len(data) > 10_000
    assert "position RMSE" in done.stdout and "odometry" in done.stdout
    assert not (tmp_path / "sim.png").exists()


def test_default_run_resyncs_at_the_start_zone_and_on_the_wall_behind(tmp_path):
    _, summary, png = run_sim(tmp_path, "--duration", "1.5")
    assert summary["map"].endswith("competition.ftmap.json")
    # Backed square against the wall behind it: across-wall axis and heading, both bumpers.
    assert [(r["kind"], r["axes"]) for r in summary["resyncs"]] == [("start zone", "xyh"),
                                                                   ("wall contact", "yh")]
    assert 0.5 < summary["resyncs"][1]["time_s"] < 1.5
    assert summary["resyncs"][1]["true_y_m"] == pytest.approx(1.885, abs=0.003)
    assert png.read_bytes().startswith(PNG_SIGNATURE)


def test_missing_map_is_a_clear_error(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "velmor.sim", "--map", "no-such-table", "--duration", "1",
         "--out", str(tmp_path / "x.png")],
        capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert done.returncode == 2
    assert "no table map 'no-such-table' found" in done.stderr
    assert "VELMOR_TABLES_DIR" in done.stderr
    assert not (tmp_path / "x.png").exists()


def test_tables_are_found_by_name_from_the_environment(tables_dir, monkeypatch, tmp_path):
    monkeypatch.setenv("VELMOR_TABLES_DIR", str(tables_dir))
    monkeypatch.chdir(tmp_path)
    assert sim.find_map("small") == tables_dir / "small.ftmap.json"
    assert sim.find_map("dense200.ftmap.json") == tables_dir / "dense200.ftmap.json"
    own = tmp_path / "mine.ftmap.json"
    own.write_text((tables_dir / "small.ftmap.json").read_text())
    assert sim.find_map(str(own)) == own


def test_routes_accept_pairs_objects_and_an_explicit_start():
    plain = sim.parse_route([[0.2, 0.2], [1.0, 0.2], [1.0, 1.0]])
    assert plain.start == pytest.approx((0.2, 0.2, 0.0))
    assert [(w.x, w.y) for w in plain.waypoints] == [(1.0, 0.2), (1.0, 1.0)]

    full = sim.parse_route({
        "start": {"x": 0.3, "y": 0.4, "heading_deg": 90},
        "waypoints": [{"x": 0.3, "y": 0.0, "reverse": True, "contact": True}, [0.3, 1.0]],
    })
    assert full.start == pytest.approx((0.3, 0.4, math.pi / 2))
    assert full.waypoints[0] == sim.Waypoint(0.3, 0.0, reverse=True, contact=True)
    assert full.waypoints[1] == sim.Waypoint(0.3, 1.0)


@pytest.mark.parametrize("data", [[], [[0.1, 0.1]], [[0.1, 0.1], [1, 2, 3]],
                                  [{"x": 1.0}, [0.5, 0.5]], {"start": [0.1, 0.1]},
                                  [[0.1, 0.1], {"x": 1, "y": 1, "speed": 0}],
                                  [[0.1, 0.1], {"x": 1, "y": 1, "speeed": 2}]])
def test_malformed_routes_are_refused(data):
    with pytest.raises(sim.SimError):
        sim.parse_route(data)


def test_shipped_route_fits_the_competition_table_only(competition, tables_dir):
    route = sim.load_route(sim.DEFAULT_ROUTE)
    assert sim.route_fits(route, competition)
    small = WorldMap.from_file(str(tables_dir / "small.ftmap.json"))
    assert not sim.route_fits(route, small)
    assert sim.route_fits(sim.sweep_route(small), small)


def test_odometry_drifts_the_same_way_for_the_same_seed():
    def drive(seed):
        rng = np.random.default_rng(seed)
        errors = sim.OdometryErrors.draw(rng)
        odometry = sim.SimulatedOdometry(Pose(0.5, 0.5, 0.0), errors, rng)
        for _ in range(200):  # 1 m straight ahead, then a quarter turn
            odometry.advance(0.005, 0.0)
        for _ in range(50):
            odometry.advance(0.0, math.pi / 100)
        return errors, odometry.reading()

    errors, (x, y, heading) = drive(7)
    assert 0.01 <= abs(errors.distance_scale - 1.0) <= 0.02
    # A scale error of 1-2 % shows as 1-2 cm over the metre; the heading drifts with the
    # distance driven and the turn is off by its own scale.
    assert 0.008 < abs(x - 1.5) < 0.025
    assert heading == pytest.approx(math.pi / 2 * errors.turn_scale + errors.curvature, abs=0.008)
    assert abs(heading - math.pi / 2) > 0.01
    assert drive(7)[1] == (x, y, heading)
    assert drive(8)[1] != (x, y, heading)


def test_odometry_counts_service_polls_apart_from_the_callers():
    odometry = sim.SimulatedOdometry(Pose(0.1, 0.2, 0.3), sim.OdometryErrors.draw(
        np.random.default_rng(1)), np.random.default_rng(1))
    pose = odometry.get_pose()
    assert (pose.x, pose.y, pose.heading) == pytest.approx((0.1, 0.2, 0.3))
    assert (odometry.caller_polls, odometry.tick_polls) == (1, 0)


def test_driver_reaches_each_waypoint_on_the_true_pose():
    route = sim.parse_route({"start": [0.5, 0.5, 0],
                             "waypoints": [[1.0, 0.5], [1.0, 1.0], {"x": 0.6, "y": 1.0,
                                                                    "reverse": True}]})
    driver = sim.Driver(route.waypoints, 0.01)
    x, y, heading = route.start
    reached = []
    for _ in range(2000):
        index = driver.index
        speed, rate = driver.command(x, y, heading)
        mid = heading + 0.005 * rate
        x, y = x + 0.01 * speed * math.cos(mid), y + 0.01 * speed * math.sin(mid)
        heading = sim.wrap(heading + 0.01 * rate)
        if driver.index != index:
            reached.append((x, y))
        if driver.finished:
            break
    assert driver.finished
    assert reached == [pytest.approx(p, abs=2e-3) for p in [(1.0, 0.5), (1.0, 1.0), (0.6, 1.0)]]
    # Backing to the last waypoint leaves the robot facing away from it.
    assert math.cos(heading) > 0.99


def test_wall_snap_fixes_the_axis_across_the_wall_and_the_heading(competition):
    # Backed against the bottom border: both back bumpers pressed, the estimate a bit off.
    estimate = Pose(1.20, 0.13, math.radians(93.0))
    snap = sim.wall_snap(competition, estimate, sim.BACK_BUMPERS, front=False)
    assert snap.sigma[0] == math.inf and snap.sigma[1] == pytest.approx(sim.WALL_SNAP_SIGMA_M)
    assert math.isfinite(snap.sigma[2])
    assert snap.pose.heading == pytest.approx(math.pi / 2, abs=1e-6)
    # Bumpers 11 cm behind the centre fire 0.5 cm from the border.
    assert snap.pose.y == pytest.approx(0.115, abs=1e-4)
    assert snap.pose.x == pytest.approx(1.20, abs=1e-6)

    # One front bumper on the left border: x only, the heading left alone.
    estimate = Pose(0.13, 0.80, math.pi)
    snap = sim.wall_snap(competition, estimate, sim.FRONT_BUMPERS[:1], front=True)
    assert snap.sigma[1] == math.inf and snap.sigma[2] == math.inf
    assert snap.pose.x == pytest.approx(0.115, abs=1e-4)


def test_wall_snap_refuses_contacts_that_fix_nothing(competition):
    # Driving along the left border and brushing it with a side corner: not square to it.
    assert sim.wall_snap(competition, Pose(0.10, 0.80, math.pi / 2),
                         sim.FRONT_BUMPERS[1:], front=True) is None
    # Backing onto the end of the inner wall that stands on the bottom border at x = 1 m.
    assert sim.wall_snap(competition, Pose(1.0, 0.42, math.pi / 2),
                         sim.BACK_BUMPERS, front=False) is None
