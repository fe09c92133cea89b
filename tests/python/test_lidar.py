"""The lidar so far: beacon maps, the scan record, circle detections, the closed-form beacon
fix, and the simulated lidar that feeds them."""

import math

import numpy as np
import pytest

from velmor import tables
from velmor.estimator import (
    BeaconSighting,
    CircleDetectionOptions,
    LidarMount,
    LidarScan,
    RevolutionMotion,
    beacon_fixes,
    detect_circles,
)
from velmor.map import BeaconMap, BeaconMapError, WorldMap
from velmor.sim.lidar import Lidar, LidarModel, Opponent, revolution_motion

POSTS = CircleDetectionOptions(known_radius_cm=4.0)


@pytest.fixture(scope="module")
def table(tables_dir):
    return WorldMap.from_file(tables_dir / "competition.ftmap.json")


@pytest.fixture(scope="module")
def beacons(tables_dir):
    return BeaconMap.from_file(tables_dir / "competition.beacons.json")


def test_the_package_ships_the_competition_posts_for_its_table(table, beacons):
    shipped = BeaconMap.from_file(tables.beacon_path("competition"))
    assert [s.name for s in shipped.sides] == [s.name for s in beacons.sides] == ["left", "right"]
    beacons.check_table(table)
    left, right = beacons.side("left"), beacons.side("right")
    assert right.mirror_of == "left"
    assert [(p.x_cm, p.y_cm) for p in right.posts] == [(300.0 - p.x_cm, p.y_cm) for p in left.posts]
    with pytest.raises(KeyError, match="left, right"):
        beacons.side("blue")
    with pytest.raises(LookupError, match="competition have one"):
        tables.beacon_path("small")
    with pytest.raises(ValueError, match="300 x 200 cm table, the table map is 120 x 80 cm"):
        beacons.check_table(WorldMap.from_file(tables.path("small")))


def test_a_bad_beacon_file_names_file_field_and_value(tmp_path):
    path = tmp_path / "posts.beacons.json"
    path.write_text('{"format": "flowchart-beacon-map", "version": 1, '
                    '"table": {"widthCm": 300, "heightCm": 200}, '
                    '"sides": [{"name": "s", "posts": [{"id": "a", "x": 10, "y": 6, '
                    '"radiusCm": 4}]}]}')
    with pytest.raises(BeaconMapError) as error:
        BeaconMap.from_file(path)
    assert str(error.value).startswith(f"{path}: sides[0].posts[0]: post 'a' at (10, 6)")
    assert isinstance(error.value, ValueError)


def degree_scan(**changes):
    fields = dict(start_time_ns=0, ranges_cm=np.full(360, 100.0), start_angle_rad=-math.pi,
                  angle_increment_rad=2.0 * math.pi / 360)
    fields.update(changes)
    return LidarScan(**fields)


@pytest.mark.parametrize("changes, message", [
    (dict(ranges_cm=[100.0, math.nan, 100.0]), r"LidarScan ranges_cm\[1\]: is nan"),
    (dict(revolution_ns=0), "LidarScan revolution_ns: must lie in"),
    (dict(angles_rad=[0.0, 0.2, 0.1], ranges_cm=[1.0, 1.0, 1.0]),
     r"LidarScan angles_rad\[2\]: 0.1 does not follow 0.2"),
    (dict(mount=LidarMount((0.0, 0.0), 0.0), min_range_cm=10.0, max_range_cm=10.0),
     "LidarScan max_range_cm"),
    (dict(intensities=[1.0]), "LidarScan intensities: holds 1 values for 360 points"),
])
def test_a_bad_scan_is_refused_naming_the_field(changes, message):
    with pytest.raises(ValueError, match=message):
        degree_scan(**changes)


def test_a_scan_edited_after_it_was_built_is_checked_again():
    scan = degree_scan(intensities=np.arange(360))
    assert scan.intensities.dtype == np.float32 and scan.intensities[5] == 5.0
    with pytest.raises(ValueError, match="off the robot"):
        LidarMount((40.0, 40.0))
    scan.mount = LidarMount((5.0, 0.0), 0.1)
    ranges = scan.ranges_cm
    ranges[3] = -1.0  # a copy: the scan keeps its own
    assert scan.ranges_cm[3] == 100.0
    scan.ranges_cm = ranges
    with pytest.raises(ValueError, match=r"ranges_cm\[3\]: is -1"):
        scan.validate()
    with pytest.raises(ValueError, match=r"ranges_cm\[3\]"):
        detect_circles(scan)


def truth_path(x_m, y_m, heading, v_m_s=0.0, turn_rad_s=0.0):
    """A pose moving at a constant speed and turn rate, from t = 0."""
    def at(t_ns):
        t = t_ns * 1e-9
        h = heading + turn_rad_s * t
        if abs(turn_rad_s) < 1e-12:
            return (x_m + v_m_s * t * math.cos(heading), y_m + v_m_s * t * math.sin(heading), h)
        r = v_m_s / turn_rad_s
        return (x_m + r * (math.sin(h) - math.sin(heading)),
                y_m - r * (math.cos(h) - math.cos(heading)), h)
    return at


def post_errors(found, posts, pose):
    """For each post, how far the nearest detection (moved onto the table) is from it, cm."""
    x, y, h = pose[0] * 100.0, pose[1] * 100.0, pose[2]
    c, s = math.cos(h), math.sin(h)
    seen = [(x + c * d.x_cm - s * d.y_cm, y + s * d.x_cm + c * d.y_cm) for d in found]
    return [min((math.hypot(px - p.x_cm, py - p.y_cm) for px, py in seen), default=math.inf)
            for p in posts]


def test_simulated_scans_place_the_posts_and_fix_the_pose_while_turning(table, beacons):
    # 3 rad/s and 0.4 m/s at 10 Hz, the lidar off centre and turned on the robot.
    posts = beacons.side("left").posts
    lidar = Lidar(table, posts, LidarModel(mount=(6.0, -2.0, 0.4)))
    truth_at = truth_path(0.9, 0.7, 0.3, 0.4, 3.0)
    rng = np.random.default_rng(5)
    position, heading, skewed = [], [], []
    for k in range(20):
        start = k * 100_000_000
        scan = lidar.scan(start, truth_at, rng)
        motion = revolution_motion(truth_at, start, scan.revolution_ns)
        found = detect_circles(scan, motion, POSTS)
        errors = post_errors(found, posts, truth_at(start))
        skewed.append(max(post_errors(detect_circles(scan, RevolutionMotion(), POSTS), posts,
                                      truth_at(start))))
        if max(errors) > 10.0:
            continue  # a post lost to missing returns, or seen by one point only
        # Each post's nearest detection is that post's sighting.
        sightings = []
        for post in posts:
            nearest = min(found, key=lambda d: post_errors([d], [post], truth_at(start))[0])
            sightings.append(BeaconSighting(post.x_cm, post.y_cm, nearest.range_cm,
                                            nearest.bearing_rad))
        fixes = beacon_fixes(sightings, lidar.mount)
        assert len(fixes) == 1
        x, y, h = truth_at(start)
        position.append(math.hypot(fixes[0].x_cm - x * 100.0, fixes[0].y_cm - y * 100.0))
        heading.append(abs(math.remainder(fixes[0].heading_rad - h, 2.0 * math.pi)))
    assert len(position) >= 15
    # Two to four noisy points a post: a scan-by-scan fix is good to a few centimetres.
    assert np.median(position) < 3.0 and max(position) < 6.0
    assert np.median(heading) < math.radians(1.0)
    # Without the de-skew the far post lands tens of centimetres off.
    assert np.median(skewed) > 20.0


def test_an_opponent_hides_a_post_and_shows_its_own_beacon(table):
    post = (306.0, 100.0, 4.0)
    opponent = Opponent([(200.0, 100.0)], beacon_radius_cm=4.0)
    model = LidarModel(range_sigma_cm=0.0, range_sigma_share=0.0, missing_share=0.0)
    truth_at = truth_path(1.0, 1.0, 0.0)
    rng = np.random.default_rng(1)
    alone = detect_circles(Lidar(table, [post], model).scan(0, truth_at, rng), options=POSTS)
    assert [(round(d.x_cm, 3), round(d.y_cm, 3)) for d in alone] == [(206.0, 0.0)]
    hidden = detect_circles(Lidar(table, [post], model, [opponent]).scan(0, truth_at, rng),
                            options=POSTS)
    assert [(round(d.x_cm, 3), round(d.y_cm, 3)) for d in hidden] == [(100.0, 0.0)]
    # It moves along its path, back and forth.
    mover = Opponent([(0.0, 0.0), (100.0, 0.0)], speed_cm_s=50.0)
    assert mover.position(np.array([0, 1_000_000_000, 3_000_000_000])).tolist() == [
        [0.0, 0.0], [50.0, 0.0], [50.0, 0.0]]


def test_a_low_lidar_sees_the_walls_where_the_map_does(table):
    model = LidarModel(high=False, mount=(5.0, 0.0, 0.0))
    lidar = Lidar(table, [], model)
    truth_at = truth_path(1.2, 0.8, 0.5)
    ranges = lidar.true_ranges(0, truth_at)
    x, y, h = (v * 100.0 if k < 2 else v for k, v in enumerate(truth_at(0)))
    ox, oy = x + 5.0 * math.cos(h), y + 5.0 * math.sin(h)
    for k in range(0, 360, 15):
        direction = h + model.start_angle_rad + k * model.increment_rad
        hit = table.nearest_wall_along_ray(ox, oy, direction, to_face=True)
        assert ranges[k] == pytest.approx(hit.distance, abs=0.01)
    scan = lidar.scan(0, truth_at, np.random.default_rng(3))
    missing = np.mean(~np.isfinite(scan.ranges_cm))
    assert 0.0 < missing < 0.06
