"""Found from nothing: a robot put down somewhere on the table, turning, takes one lidar scan;
the posts in it give its pose in closed form, without any guess of where it is."""

import itertools
import math

import numpy as np

from velmor import tables
from velmor.estimator import (BeaconSighting, CircleDetectionOptions, beacon_fixes,
                              detect_circles)
from velmor.map import BeaconMap, WorldMap
from velmor.sim.lidar import Lidar, LidarModel, revolution_motion

table = WorldMap.from_file(tables.path("competition"))
posts = BeaconMap.from_file(tables.beacon_path("competition")).side("left").posts
lidar = Lidar(table, posts, LidarModel(mount=(6.0, 0.0, 0.0)))  # 10 Hz, 360 points, 1 cm noise


def truth_at(t_ns):  # where the robot really is: turning on the spot at 2 rad/s
    return (1.9, 0.55, 2.0 + 2.0 * t_ns * 1e-9)


scan = lidar.scan(0, truth_at, np.random.default_rng(4))
# The odometry would say how the robot moved during the revolution; here the truth does.
found = detect_circles(scan, revolution_motion(truth_at, 0, scan.revolution_ns),
                       CircleDetectionOptions(known_radius_cm=posts[0].radius_cm))
print(f"{len(found)} circles in {len(scan)} points")

# Which circle is which post is unknown: every assignment is tried, and the fix whose ranges
# and bearings agree best wins.
best = None
for chosen in itertools.permutations(found, len(posts)):
    sightings = [BeaconSighting(p.x_cm, p.y_cm, d.range_cm, d.bearing_rad)
                 for p, d in zip(posts, chosen)]
    for fix in beacon_fixes(sightings, lidar.mount):
        score = fix.range_rms_cm + 100.0 * fix.bearing_rms_rad
        if best is None or score < best[0]:
            best = (score, fix)

fix = best[1]
x, y, heading = truth_at(0)
print(f"fix ({fix.x_cm:.1f}, {fix.y_cm:.1f}) cm, {math.degrees(fix.heading_rad):.1f} deg; "
      f"truth ({x * 100:.1f}, {y * 100:.1f}) cm, {math.degrees(heading):.1f} deg")
assert math.hypot(fix.x_cm - x * 100, fix.y_cm - y * 100) < 5.0
