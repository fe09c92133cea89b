"""The robust estimator's filter unit on a clock: a camera fix captured 80 ms before it arrives
is folded in where the robot was then, and the estimate says how sure it is."""

import math

from velmor import filter as vf
from velmor import localization as loc
from velmor import tables
from velmor.foundation import Pose
from velmor.map import WorldMap

table = WorldMap.from_file(tables.path("competition"))  # a table shipped in the package
# No options: the recommended estimator (EstimatorOptions()), late observations included.
unit = vf.ParticleFilter(loc.LocalizationConfig(rng_seed=7), table)
tracker = vf.OdometryTracker()

tick_ns = 10_000_000  # 100 Hz, on the odometry's clock (time.monotonic_ns() on a robot)
start = loc.Observation(Pose(0.30, 0.25, 0.0), (0.01, 0.01, 0.02))
tracker.apply(unit, Pose(0.0, 0.0, 0.0), time_ns=0)
tracker.observe(unit, start, Pose(0.0, 0.0, 0.0))
for i in range(1, 101):  # one second driving straight at 0.2 m/s
    tracker.apply(unit, Pose(0.002 * i, 0.0, 0.0), time_ns=i * tick_ns)

# The camera saw the robot at 0.484 m, 80 ms ago; it has driven on 16 mm since.
camera = loc.Observation(Pose(0.484, 0.25, 0.0), (0.01, 0.01, 0.035))
tracker.observe(unit, camera, Pose(0.2, 0.0, 0.0), capture_time_ns=92 * tick_ns)

estimate, uncertainty = unit.estimate, unit.uncertainty()
sigma_cm = 100 * math.sqrt(uncertainty.covariance[0, 0])
print(f"estimate x={estimate.x:.3f} m (1 sigma {sigma_cm:.1f} cm), "
      f"{uncertainty.particle_count} particles, ESS {uncertainty.effective_sample_size:.0f}")
assert abs(estimate.x - 0.50) < 0.02  # where the robot is now, not where the camera saw it
