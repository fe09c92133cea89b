"""A whole robot program with the live estimator: a native odometry source, the start-zone snap,
a line sensor observed whenever its reading changes, a camera fix that arrives late, the
uncertainty read before acting, a flight recording replayed afterwards, and the run served live
to a browser. The robot and its sensors are made up here (the "true" pose and the map stand in
for the hardware); everything the program does with the estimator is what a robot does."""

import math
import tempfile
import time
from pathlib import Path

from velmor import live, record, tables
from velmor import localization as loc
from velmor.estimator import Estimator
from velmor.foundation import Pose
from velmor.hal import ManualOdometry
from velmor.map import SensorOffset, WorldMap

START = Pose(0.50, 0.90, 0.0)  # the start zone, in metres and radians
SPEED = 0.25  # m/s, straight ahead along +x
LINE_SENSOR = SensorOffset(8.0, 0.0)  # 8 cm ahead of the wheels, in cm
CAMERA_LATENCY_S = 0.08

table = WorldMap.from_file(tables.path("competition"))
odometry = ManualOdometry()  # the robot loop writes it; the 100 Hz tick polls it without Python
config = loc.LocalizationConfig(rng_seed=7)
estimator = Estimator(odometry, config, table_map=table)  # no options: the recommended ones

folder = Path(tempfile.mkdtemp())
recording = folder / "match.mcap"
with record.Recorder(recording) as recorder, \
        live.serve(estimator, 0, recorder=recorder) as server:
    print(f"live at {server.url} (loopback only)")

    # Placed by hand in the start zone: x and y to 1 cm, heading to 2 degrees.
    time.sleep(0.02)  # let the first tick read the odometry
    estimator.observe(loc.Observation(START, (0.01, 0.01, math.radians(2.0))))

    seen = None  # the line sensor's last reading sent
    camera, delivered = None, False  # the camera's fix: (capture time, pose), and whether sent
    for step in range(1, 301):  # 3 s at 100 Hz
        t = step * 0.01
        true_x = START.x + SPEED * t
        # The wheels read 3 % long: dead reckoning drifts ahead of the robot.
        odometry.set_pose(Pose(1.03 * SPEED * t, 0.0, 0.0))

        # The line sensor is observed when its reading changes; the map places the line.
        on_line = table.sensor_is_on_line(true_x * 100, START.y * 100, 0.0, LINE_SENSOR)
        if on_line != seen:
            reading = loc.Observation(Pose(), (math.inf, math.inf, math.inf))
            reading.surface_measurements = [
                loc.SurfaceMeasurement(loc.SurfaceKind.LINE, (8.0, 0.0), on_line)]
            estimator.observe(reading)
            seen = on_line

        # A camera sees the robot at 2.0 s; its fix reaches the program 80 ms later, and is
        # folded in where the robot was when the image was taken.
        if camera is None and t >= 2.0:
            camera = (Estimator.now_ns(), Pose(true_x, START.y, 0.0))  # the estimator's clock
        if camera is not None and not delivered and t >= 2.0 + CAMERA_LATENCY_S:
            captured_ns, fix = camera
            estimator.observe(loc.Observation(fix, (0.01, 0.01, math.radians(2.0))), captured_ns)
            delivered = True
        time.sleep(0.01)

    # Before acting on the estimate, ask how sure it is.
    pose, uncertainty = estimator.get_pose(), estimator.get_uncertainty()
    sigma_cm = 100 * math.sqrt(max(uncertainty.covariance[0, 0], uncertainty.covariance[1, 1]))
    true_x = START.x + SPEED * 3.0
    print(f"estimate x={pose.x:.3f} m, y={pose.y:.3f} m (truth x={true_x:.3f} m, "
          f"dead reckoning x={START.x + 1.03 * SPEED * 3.0:.3f} m)")
    print(f"1 sigma {sigma_cm:.1f} cm over {uncertainty.particle_count} particles: "
          + ("sure enough to grab the element" if sigma_cm < 2.0 else "drive on and look again"))
estimator.stop()

# The recording replays bit for bit, on the robot or later on a laptop.
result = record.replay(recording)
print(f"replayed {result.estimates_matched} of {result.estimates_compared} estimates bit for bit")
recording.unlink()
folder.rmdir()
