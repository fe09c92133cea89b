"""The low lidar against the walls from Python: the walls' distance field, and a simulated scan
scored for a cloud in one call."""

import math

import numpy as np
import pytest

from velmor import tables
from velmor.estimator import (
    LidarWallOptions,
    RevolutionMotion,
    lidar_wall_points,
    score_lidar_walls,
)
from velmor.map import DistanceField, WorldMap
from velmor.sim.lidar import Lidar, LidarModel, Opponent, revolution_motion

TRUTH = (1.2, 0.7, 0.6)


@pytest.fixture(scope="module")
def table():
    return WorldMap.from_file(tables.path("competition"))


@pytest.fixture(scope="module")
def field(table):
    return DistanceField(table)


def test_the_field_measures_to_the_walls_faces(table, field):
    rows, columns = field.shape
    assert field.values().shape == (rows, columns)
    assert (field.x0_cm, field.y0_cm, field.resolution_cm) == (-10.0, -12.0, 1.0)
    # The wall from (240, 160) to (270, 160) is 3 cm wide: its face lies 1.5 cm off its line.
    assert field.distance(255.0, 165.0) == pytest.approx(3.5, abs=1e-6)
    assert field.distance(255.0, 160.0) == pytest.approx(1.5, abs=1e-6)
    assert DistanceField.exact_distance(table, 255.0, 165.0) == pytest.approx(3.5, abs=1e-12)
    xs, ys = np.array([255.0, 1e4]), np.array([165.0, 0.0])
    assert field.distance(xs, ys).tolist() == [field.distance(255.0, 165.0), math.inf]
    assert field.nearest_node(255.2, 164.9) == field.values()[165 + 12, 255 + 10]
    with pytest.raises(ValueError, match="resolution_cm must be finite and > 0"):
        DistanceField(table, 0.0)
    with pytest.raises(ValueError, match="the map has no wall and no border"):
        DistanceField(WorldMap())


def scan_of(table, opponents=(), seed=1, v_m_s=0.0, turn_rad_s=0.0):
    lidar = Lidar(table, (), LidarModel(high=False, mount=(4.0, 0.0, 0.2)), opponents)

    def truth_at(t_ns):
        t = t_ns * 1e-9
        h = TRUTH[2] + turn_rad_s * t
        return (TRUTH[0] + v_m_s * t * math.cos(h), TRUTH[1] + v_m_s * t * math.sin(h), h)

    scan = lidar.scan(0, truth_at, np.random.default_rng(seed))
    return scan, revolution_motion(truth_at, 0, scan.revolution_ns)


@pytest.mark.parametrize("case", ["still", "driving and turning", "beside an opponent"])
def test_the_true_pose_outscores_poses_two_centimetres_off(table, field, case):
    opponents = [Opponent([(160.0, 80.0)])] if case == "beside an opponent" else ()
    moving = case == "driving and turning"
    scan, motion = scan_of(table, opponents, v_m_s=0.8 if moving else 0.0,
                           turn_rad_s=2.0 if moving else 0.0)
    x, y, h = TRUTH
    cloud = np.array([TRUTH, (x + 0.02, y, h), (x, y - 0.02, h), (x, y, h + math.radians(1.0))])
    scores = score_lidar_walls(scan, motion, field, cloud, LidarWallOptions(lidar_wall_stride=2))
    assert scores.dtype == np.float64 and scores.shape == (4,)
    assert np.all(scores[0] > scores[1:] + 1.0), scores


def test_stride_points_and_errors(table, field):
    scan, motion = scan_of(table)
    returns = int(np.sum(np.isfinite(scan.ranges_cm)))
    points = lidar_wall_points(scan, motion, LidarWallOptions(lidar_wall_stride=3))
    assert points.shape == ((returns + 2) // 3, 2)
    cloud = np.array([TRUTH])
    assert score_lidar_walls(scan, motion, field, cloud, LidarWallOptions()).tolist() == [0.0]
    bad = [
        (LidarWallOptions(lidar_wall_stride=1, lidar_wall_sigma_cm=0.0), cloud,
         "lidar_wall_sigma_cm must be within"),
        (LidarWallOptions(lidar_wall_stride=1), np.zeros((2, 2)), r"\(n, 3\) array"),
    ]
    for options, particles, message in bad:
        with pytest.raises(ValueError, match=message):
            score_lidar_walls(scan, motion, field, particles, options)
    with pytest.raises(ValueError, match="RevolutionMotion turn_rad"):
        score_lidar_walls(scan, RevolutionMotion(0.0, 0.0, 4.0), field, cloud,
                          LidarWallOptions(lidar_wall_stride=1))


def test_the_shipped_wall_options_hold_the_low_lidar_robot_to_the_walls():
    # The options file the lidar guide measures lidar-walls with: the walls alone keep the
    # estimate well under dead reckoning's error on a short run.
    from pathlib import Path

    from velmor import sim
    from velmor.config import load_estimator_options

    path = Path(__file__).resolve().parents[2] / "examples" / "estimator" / "lidar-walls.json"
    options = load_estimator_options(path)
    assert int(options.lidar_model) == 2 and options.lidar_wall_stride >= 1
    run = sim.run(sim.SimConfig(seed=2, duration=6.0, scenario="lidar-walls", estimator=options))
    estimate, odometry = run.summary["estimate"], run.summary["odometry"]
    assert estimate["position_rmse_cm"] < 0.25 * odometry["position_rmse_cm"]
