"""A first program: the live service over a native odometry source, a line sensor reading and
a soft snap at the start zone. Runs from any folder (the table is found by name)."""

import math

from velmor import localization as loc
from velmor import tables
from velmor.foundation import Pose
from velmor.hal import ManualOdometry
from velmor.map import WorldMap

table = WorldMap.from_file(tables.path("competition"))  # a table shipped in the package
odometry = ManualOdometry()
odometry.set_pose(Pose(0.30, 0.25, 0.0))
service = loc.Localization(odometry, loc.LocalizationConfig(rng_seed=7), table_map=table)

# The robot's loop writes its wheel odometry; the service polls it at 100 Hz without Python.
# wait_for_ticks() returns once a tick has taken the new reading (here in place of the robot's
# own pacing).
for step in range(10):
    odometry.set_pose(Pose(0.30 + 0.01 * step, 0.25, 0.0))
    service.wait_for_ticks()

# A line sensor 8 cm ahead of the wheels sees tape: the pose sigmas are infinite, the map does
# the rest.
seen = loc.Observation(Pose(), (math.inf, math.inf, math.inf))
seen.surface_measurements = [loc.SurfaceMeasurement(loc.SurfaceKind.LINE, (8.0, 0.0), True)]
service.observe(seen)

# A soft snap at a known start zone: x and y to 5 mm, heading left alone.
service.observe(loc.Observation(Pose(0.39, 0.25, 0.0), (0.005, 0.005, math.inf)))
pose = service.get_pose()
print(f"estimate: x={pose.x:.3f} m, y={pose.y:.3f} m, heading={pose.heading:.3f} rad")
service.stop()
