"""The simulated robot: lock-step runs that repeat exactly, the command line end to end, bad
inputs, a short real-time run beside the live service, and the building blocks."""

import importlib
import json
import math
import subprocess
import sys

import numpy as np
import pytest

from velmor import sim
from velmor.foundation import Pose
from velmor.map import WorldMap
from velmor.sim import cli, robot
from velmor.sim.robot import BACK_BUMPERS, FRONT_BUMPERS

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def competition(tables_dir):
    return WorldMap.from_file(str(tables_dir / "competition.ftmap.json"))


def comparable(summary):
    """A summary without its wall-clock figures (and the file names the command line adds)."""
    return {k: v for k, v in summary.items() if k not in ("wall", "png")}


def run_cli(tmp_path, *args, expect=0):
    png, summary_file = tmp_path / "out" / "sim.png", tmp_path / "summary.json"
    done = subprocess.run(
        [sys.executable, "-m", "velmor.sim", *args, "--out", str(png), "--json", str(summary_file)],
        capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert done.returncode == expect, done.stderr
    summary = json.loads(summary_file.read_text()) if expect == 0 else None
    return done, summary, png


class TestLockstep:
    @pytest.fixture(scope="class")
    def twice(self):
        config = sim.SimConfig(seed=3, duration=4.0)
        return sim.run(config), sim.run(config)

    def test_same_seed_repeats_exactly(self, twice):
        first, second = twice
        assert first.summary["mode"] == "lockstep"
        assert comparable(first.summary) == comparable(second.summary)
        for name in ("true_path", "odometry_path", "estimate_path"):
            assert np.array_equal(getattr(first, name), getattr(second, name)), name
        assert [s.time_s for s in first.snapshots] == [s.time_s for s in second.snapshots]
        for a, b in zip(first.snapshots, second.snapshots):
            assert np.array_equal(a.positions, b.positions)

    def test_wall_clock_figures_are_kept_apart(self, twice):
        wall = twice[0].summary["wall"]
        assert set(wall) == {"setup_s", "run_s", "realtime_ratio"}
        assert wall["run_s"] > 0 and wall["realtime_ratio"] > 0
        assert not any("wall" in key or "clock" in key for key in comparable(twice[0].summary))

    def test_ticks_follow_the_service_rate_and_clouds_are_kept(self, twice):
        result = twice[0]
        summary = result.summary
        # One tick per 10 ms of simulated time, each reading the simulated odometry.
        assert summary["steps"] == 400 and summary["ticks"] == 400
        assert summary["observations"] >= 40  # every 100 ms at least, and on each change
        assert [s.time_s for s in result.snapshots] == [0.0, 1.0, 2.0, 3.0, 4.0]
        for snapshot in result.snapshots:
            run_module = importlib.import_module("velmor.sim.run")
            particles = run_module.localization_config(0).particle_count
            assert snapshot.positions.shape == (particles, 2)
            centre = snapshot.positions.mean(axis=0)
            assert np.hypot(*(centre - snapshot.estimate[:2])) < 0.05

    def test_other_seeds_differ(self, twice):
        other = sim.run(sim.SimConfig(seed=4, duration=4.0))
        assert other.summary["odometry_errors"] != twice[0].summary["odometry_errors"]
        assert other.summary["estimate"] != twice[0].summary["estimate"]

    def test_the_filter_seed_alone_changes_the_estimate(self, twice, monkeypatch):
        # Same robot and odometry, another filter seed: only the estimate may change.
        run_module = importlib.import_module("velmor.sim.run")  # velmor.sim.run is the function
        original = run_module.localization_config
        monkeypatch.setattr(run_module, "localization_config",
                            lambda seed, path=None: original(seed + 1, path))
        other = sim.run(sim.SimConfig(seed=3, duration=4.0)).summary
        reference = twice[0].summary
        assert other["odometry"] == reference["odometry"]
        assert other["estimate"] != reference["estimate"]

    @pytest.mark.parametrize("seed", [1, 2, 5, 11])
    def test_estimate_beats_dead_reckoning(self, seed):
        summary = sim.run(sim.SimConfig(seed=seed, duration=12.0)).summary
        estimate, odometry = summary["estimate"], summary["odometry"]
        assert odometry["position_rmse_cm"] > 1.5
        assert estimate["position_rmse_cm"] < 0.5 * odometry["position_rmse_cm"]
        assert estimate["final_position_cm"] < odometry["final_position_cm"]
        # The odometry's heading is good already: the estimate's must stay as close.
        assert estimate["heading_max_deg"] < 3.0


class TestCommandLine:
    def test_default_run_writes_its_picture_and_summary(self, tmp_path):
        done, summary, png = run_cli(tmp_path, "--duration", "1.5", "--seed", "5")
        assert summary["map"].endswith("competition.ftmap.json")
        assert summary["mode"] == "lockstep" and summary["duration_s"] == 1.5
        # Backed square against the wall behind it: across-wall axis and heading, both bumpers.
        assert [(r["kind"], r["axes"]) for r in summary["resyncs"]] == [("start zone", "xyh"),
                                                                       ("wall contact", "yh")]
        assert 0.5 < summary["resyncs"][1]["time_s"] < 1.5
        assert summary["resyncs"][1]["true_y_m"] == pytest.approx(1.885, abs=0.003)
        # The command line adds nothing to the run but the picture's name.
        in_process = sim.run(sim.SimConfig(seed=5, duration=1.5)).summary
        assert comparable(summary) == comparable(in_process)
        assert summary["png"] == str(png)

        data = png.read_bytes()
        assert data.startswith(PNG_SIGNATURE) and len(data) > 10_000
        assert "position RMSE" in done.stdout and "lock-step" in done.stdout
        assert not (tmp_path / "sim.png").exists()

    def test_other_table_and_route_in_process(self, tmp_path, tables_dir, capsys):
        route = tmp_path / "route.json"
        route.write_text(json.dumps([[0.2, 0.2], [1.0, 0.2], [1.0, 0.6]]))
        png, summary_file = tmp_path / "small.png", tmp_path / "small.json"
        assert cli.main(["--map", str(tables_dir / "small.ftmap.json"), "--route", str(route),
                         "--duration", "1", "--out", str(png), "--json", str(summary_file)]) == 0
        summary = json.loads(summary_file.read_text())
        assert summary["map"].endswith("small.ftmap.json")
        assert summary["distance_m"] > 0.2 and png.is_file()
        assert f"wrote {png} and {summary_file}" in capsys.readouterr().out

    @pytest.mark.parametrize(
        "args, message",
        [
            (["--map", "no-such-table"], "no table map 'no-such-table' found"),
            (["--route", "missing.json"], "cannot read route missing.json"),
            (["--route", "not-json.json"], "is not valid JSON"),
            (["--route", "one-point.json"], "needs two waypoints or more"),
            (["--route", "off-table.json"], "leaves the 300 x 200 cm table"),
            (["--duration", "-1"], "duration must be a number of seconds"),
            (["--duration", "0"], "duration must be a number of seconds"),
            (["--duration", "nan"], "duration must be a number of seconds"),
            (["--odometry-error", "-1"], "odometry error factor"),
        ],
        ids=["unknown-map", "missing-route", "bad-json", "short-route", "off-table",
             "negative-duration", "zero-duration", "nan-duration", "negative-error"],
    )
    def test_bad_inputs_fail_clearly_and_write_nothing(self, tmp_path, monkeypatch, capsys,
                                                       args, message):
        monkeypatch.chdir(tmp_path)
        (tmp_path / "not-json.json").write_text("[[0.1, 0.2],")
        (tmp_path / "one-point.json").write_text("[[0.1, 0.2]]")
        (tmp_path / "off-table.json").write_text("[[0.1, 0.2], [3.5, 0.2]]")
        assert cli.main([*args, "--out", "x.png", "--json", "x.json"]) == 2
        captured = capsys.readouterr()
        assert captured.err.startswith("velmor.sim: error: ") and message in captured.err
        assert captured.out == ""
        assert not (tmp_path / "x.png").exists() and not (tmp_path / "x.json").exists()

    def test_a_bad_input_ends_the_process_with_status_2(self, tmp_path):
        done, _, png = run_cli(tmp_path, "--map", "no-such-table", expect=2)
        assert "VELMOR_TABLES_DIR" in done.stderr and "looked in" in done.stderr
        assert not png.exists() and not (tmp_path / "summary.json").exists()

    def test_an_unwritable_output_is_refused_before_the_run(self, tmp_path, capsys):
        (tmp_path / "file").write_text("")
        assert cli.main(["--duration", "0.1", "--out", "", "--json",
                         str(tmp_path / "file" / "x.json")]) == 2
        captured = capsys.readouterr()
        assert "file is not a folder" in captured.err and captured.out == ""

    @pytest.mark.parametrize("given, written", [("run", "run.png"), ("run.svg", "run.svg"),
                                                ("deep/run.PNG", "deep/run.PNG")])
    def test_the_picture_named_is_the_picture_written(self, tmp_path, monkeypatch, capsys,
                                                      given, written):
        monkeypatch.chdir(tmp_path)
        assert cli.main(["--duration", "0.2", "--out", given, "--json", "s.json"]) == 0
        assert (tmp_path / written).is_file()
        assert f"wrote {written} and s.json" in capsys.readouterr().out
        assert json.loads((tmp_path / "s.json").read_text())["png"] == written

    def test_the_run_says_which_configuration_it_used(self, tmp_path, monkeypatch, capsys):
        monkeypatch.chdir(tmp_path)
        assert cli.main(["--duration", "0.2", "--out", "", "--json", "default.json"]) == 0
        assert "default_config.json (the simulator's default)" in capsys.readouterr().out
        summary = json.loads((tmp_path / "default.json").read_text())
        assert summary["config_source"] == "default_config.json (the simulator's default)"
        assert summary["config"]["rng_seed"] == sim.DEFAULT_SEED
        (tmp_path / "mine.json").write_text('{"particle_count": 77}')
        assert cli.main(["--duration", "0.2", "--out", "", "--json", "mine-run.json",
                         "--config", "mine.json", "--seed", "9"]) == 0
        assert "mine.json over default_config.json" in capsys.readouterr().out
        mine = json.loads((tmp_path / "mine-run.json").read_text())
        assert mine["config"]["particle_count"] == 77 and mine["config"]["rng_seed"] == 9
        assert {k: v for k, v in mine["config"].items() if k not in ("particle_count",
                                                                     "rng_seed")} == \
            {k: v for k, v in summary["config"].items() if k not in ("particle_count",
                                                                     "rng_seed")}

    def test_realtime_beside_the_live_service(self, tmp_path):
        done, summary, png = run_cli(tmp_path, "--realtime", "--duration", "1")
        assert summary["mode"] == "realtime" and summary["duration_s"] == 1.0
        # The service polls on its own clock: about 100 polls, but not a fixed number.
        assert 30 < summary["ticks"] < 200
        assert summary["observations"] >= 10
        assert summary["resyncs"][0]["kind"] == "start zone"
        assert summary["wall"]["run_s"] >= 0.9
        assert math.isfinite(summary["estimate"]["position_rmse_cm"])
        assert summary["estimate"]["position_max_cm"] < 5.0
        assert png.read_bytes().startswith(PNG_SIGNATURE)
        assert "real time" in done.stdout


def test_tables_are_found_by_name_from_the_environment(tables_dir, monkeypatch, tmp_path):
    monkeypatch.setenv("VELMOR_TABLES_DIR", str(tables_dir))
    monkeypatch.chdir(tmp_path)
    assert sim.find_map("small") == tables_dir / "small.ftmap.json"
    assert sim.find_map("dense200.ftmap.json") == tables_dir / "dense200.ftmap.json"
    own = tmp_path / "mine.ftmap.json"
    own.write_text((tables_dir / "small.ftmap.json").read_text())
    assert sim.find_map(str(own)) == own


def test_a_broken_table_is_a_clear_error(tmp_path):
    broken = tmp_path / "broken.ftmap.json"
    broken.write_text("{]")
    with pytest.raises(sim.SimError, match="cannot load table map"):
        sim.load_table(broken)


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
                                  [[0.1, 0.1], {"x": 1, "y": 1, "speeed": 2}],
                                  [[0.1, 0.1], [True, 1.0]], [[0.1, 0.1], ["nan", 1.0]],
                                  [[0.1, 0.1], ["a", 1.0]], "route"])
def test_malformed_routes_are_refused(data):
    with pytest.raises(sim.SimError):
        sim.parse_route(data)


def test_shipped_route_lives_in_the_package_and_fits_the_competition_table_only(
        competition, tables_dir):
    assert sim.DEFAULT_ROUTE.parent.name == "sim" and sim.DEFAULT_ROUTE.is_file()
    route = sim.load_route(sim.DEFAULT_ROUTE)
    assert sim.route_fits(route, competition)
    small = WorldMap.from_file(str(tables_dir / "small.ftmap.json"))
    assert not sim.route_fits(route, small)
    assert sim.route_fits(sim.sweep_route(small), small)


def test_odometry_drifts_the_same_way_for_the_same_seed():
    def drive(seed):
        rng = np.random.default_rng(seed)
        errors = robot.OdometryErrors.draw(rng)
        odometry = robot.WheelOdometry(Pose(0.5, 0.5, 0.0), errors, rng)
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


def test_polled_odometry_counts_service_polls_apart_from_the_callers():
    rng = np.random.default_rng(1)
    wheels = robot.WheelOdometry(Pose(0.1, 0.2, 0.3), robot.OdometryErrors.draw(rng), rng)
    odometry = robot.PolledOdometry(wheels)
    pose = odometry.get_pose()
    assert (pose.x, pose.y, pose.heading) == pytest.approx((0.1, 0.2, 0.3))
    assert (odometry.caller_polls, odometry.tick_polls) == (1, 0)
    odometry.advance(0.01, 0.0)
    assert odometry.reading() == wheels.reading() != (0.1, 0.2, 0.3)


def test_driver_reaches_each_waypoint_on_the_true_pose():
    route = sim.parse_route({"start": [0.5, 0.5, 0],
                             "waypoints": [[1.0, 0.5], [1.0, 1.0], {"x": 0.6, "y": 1.0,
                                                                    "reverse": True}]})
    driver = robot.Driver(route.waypoints, 0.01)
    x, y, heading = route.start
    reached = []
    for _ in range(2000):
        index = driver.index
        speed, rate = driver.command(x, y, heading)
        mid = heading + 0.005 * rate
        x, y = x + 0.01 * speed * math.cos(mid), y + 0.01 * speed * math.sin(mid)
        heading = heading + 0.01 * rate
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
    snap = robot.wall_snap(competition, estimate, BACK_BUMPERS, front=False)
    assert snap.sigma[0] == math.inf and snap.sigma[1] == pytest.approx(robot.WALL_SNAP_SIGMA_M)
    assert math.isfinite(snap.sigma[2])
    assert snap.pose.heading == pytest.approx(math.pi / 2, abs=1e-6)
    # Bumpers 11 cm behind the centre fire 0.5 cm from the border.
    assert snap.pose.y == pytest.approx(0.115, abs=1e-4)
    assert snap.pose.x == pytest.approx(1.20, abs=1e-6)

    # One front bumper on the left border: x only, the heading left alone.
    estimate = Pose(0.13, 0.80, math.pi)
    snap = robot.wall_snap(competition, estimate, FRONT_BUMPERS[:1], front=True)
    assert snap.sigma[1] == math.inf and snap.sigma[2] == math.inf
    assert snap.pose.x == pytest.approx(0.115, abs=1e-4)

    # Square against the 3 cm thick inner wall at y = 50 cm, from above: its face is 1.5 cm out.
    estimate = Pose(0.45, 0.64, -math.pi / 2)
    snap = robot.wall_snap(competition, estimate, FRONT_BUMPERS, front=True)
    assert snap.pose.y == pytest.approx((50 + 1.5 + 11) / 100, abs=1e-4)
    assert snap.pose.heading == pytest.approx(-math.pi / 2, abs=1e-6)


def test_wall_snap_refuses_contacts_that_fix_nothing(competition):
    # Driving along the left border and brushing it with a side corner: not square to it.
    assert robot.wall_snap(competition, Pose(0.10, 0.80, math.pi / 2),
                           FRONT_BUMPERS[1:], front=True) is None
    # Backing onto the end of the inner wall that stands on the bottom border at x = 1 m.
    assert robot.wall_snap(competition, Pose(1.0, 0.42, math.pi / 2),
                           BACK_BUMPERS, front=False) is None


def test_routes_keep_the_robot_off_the_walls(tables_dir, tmp_path):
    dense = WorldMap.from_file(str(tables_dir / "dense200.ftmap.json"))
    shipped = sim.load_route(sim.DEFAULT_ROUTE)
    assert sim.route_fits(shipped, dense) and "through a wall" in sim.route_problem(shipped,
                                                                                   dense)
    planned = sim.choose_route(None, dense, "dense200")
    assert planned != shipped and sim.route_problem(planned, dense) is None
    assert len(planned.waypoints) >= 4
    for name in ("competition", "small"):
        table = WorldMap.from_file(str(tables_dir / f"{name}.ftmap.json"))
        assert sim.route_problem(sim.choose_route(None, table, name), table) is None
    through = tmp_path / "through.json"
    through.write_text("[[0.5, 0.3], [1.5, 0.3]]")  # across the dense table's wall at x = 1.194
    with pytest.raises(sim.SimError, match="waypoint 0 .* is reached through a wall"):
        sim.choose_route(through, dense, "dense200")


def test_the_robot_on_the_dense_table_stays_clear_of_its_walls(tables_dir):
    result = sim.run(sim.SimConfig(map="dense200", duration=8.0, seed=2))
    dense = result.table
    clearance = [dense.distance_to_nearest_wall(x * 100, y * 100)
                 for x, y, _ in result.true_path]
    assert min(clearance) >= 9.0 and result.summary["distance_m"] > 2.0
