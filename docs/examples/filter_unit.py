"""The filter as a unit: no thread, no clock. The same seed and readings give the same bits."""

import math

from velmor import filter as vf
from velmor import localization as loc
from velmor import tables
from velmor.foundation import Pose
from velmor.map import WorldMap

table = WorldMap.from_file(tables.path("competition"))  # a table shipped in the package


def run() -> Pose:
    unit = vf.ParticleFilter(loc.LocalizationConfig(rng_seed=7), table)
    tracker = vf.OdometryTracker()
    readings = [Pose(0.30 + 0.002 * i, 0.25, 0.001 * i) for i in range(100)]  # 1 s at 100 Hz
    for reading in readings:
        tracker.apply(unit, reading)
    snap = loc.Observation(Pose(0.50, 0.25, 0.0), (0.005, 0.005, math.inf))
    tracker.observe(unit, snap, readings[-1])
    assert unit.positions.shape == (unit.weights.size, 2)
    return unit.estimate


first, second = run(), run()
assert (first.x, first.y, first.heading) == (second.x, second.y, second.heading)
print(f"estimate, twice: x={first.x:.4f} m, y={first.y:.4f} m, heading={first.heading:.4f} rad")
