"""The simulated robot: its wheel odometry and its errors, its driver, its sensors, and the
wall-contact snap it makes from its estimate and the map."""

from __future__ import annotations

import dataclasses
import math
import threading
from typing import NamedTuple, Sequence

import numpy as np

from velmor import localization as loc
from velmor.filter import wrap_angle
from velmor.foundation import Pose
from velmor.hal import IOdometry
from velmor.map import SegmentKind, SensorOffset, WorldMap, surface_tolerance

from .route import Waypoint

# Robot frame in cm: x forward, y to the left.
LINE_SENSORS = (SensorOffset(8.0, -6.0), SensorOffset(8.0, -2.0),
                SensorOffset(8.0, 2.0), SensorOffset(8.0, 6.0))
FRONT_BUMPERS = (SensorOffset(11.0, -7.0), SensorOffset(11.0, 7.0))
BACK_BUMPERS = (SensorOffset(-11.0, -7.0), SensorOffset(-11.0, 7.0))
BUMPERS = FRONT_BUMPERS + BACK_BUMPERS

# A line reads as detected anywhere across its tape: the distance to its centre spreads over
# half a tape (about 1 cm).
LINE_SIGMA_CM = 0.7
WALL_SIGMA_CM = 0.5
START_SIGMA = (0.01, 0.01, math.radians(1.0))
WALL_SNAP_SIGMA_M = 0.005
WALL_SNAP_HEADING_SIGMA = math.radians(1.5)  # both bumpers pressed within the contact tolerance
SQUARE_TOLERANCE = math.radians(20.0)  # a wall met at a steeper angle is no resync site

CRUISE_SPEED = 0.6  # m/s
APPROACH_SPEED = 0.12  # m/s, the last stretch before a wall contact
APPROACH_DISTANCE = 0.18  # m from the wall point; the bumpers reach the wall 11 cm before it
ACCEL = 1.5  # m/s^2
TURN_RATE = 4.0  # rad/s
TURN_ACCEL = 25.0  # rad/s^2
CONTACT_DWELL_S = 0.25
CONTACT_PUSH_M = 0.01
REAIM_ERROR = math.radians(45.0)  # rad off the waypoint's bearing that stops a drive to turn again


@dataclasses.dataclass(frozen=True)
class OdometryErrors:
    """Systematic errors of a wheel odometry, plus its per-step noise."""

    distance_scale: float  # measured / true distance
    turn_scale: float  # measured / true rotation
    curvature: float  # rad per metre driven: unequal wheel diameters
    distance_noise: float  # share of each step's distance
    heading_noise: float  # rad per sqrt of a metre driven; a radian turned counts as 0.1 m

    @classmethod
    def draw(cls, rng: np.random.Generator, factor: float = 1.0) -> "OdometryErrors":
        """A typical small robot's errors, all multiplied by factor."""
        def signed(low: float, high: float) -> float:
            return float(rng.choice((-1.0, 1.0)) * rng.uniform(low, high)) * factor

        return cls(distance_scale=1.0 + signed(0.01, 0.02),
                   turn_scale=1.0 + signed(0.005, 0.015),
                   curvature=signed(0.005, 0.012),
                   distance_noise=0.02 * factor,
                   heading_noise=0.002 * factor)


SYSTEMATIC_LIMITS = {"distance_scale": (0.5, 2.0), "turn_scale": (0.5, 2.0),
                     "curvature": (-2.0, 2.0), "distance_noise": (0.0, 1.0),
                     "heading_noise": (0.0, 1.0)}


def check_error_overrides(values: dict[str, float]) -> None:
    """Raises SimError naming the first OdometryErrors override that is unknown or out of
    range."""
    from .errors import SimError

    for key, value in values.items():
        if key not in SYSTEMATIC_LIMITS:
            raise SimError(f"unknown odometry error {key!r}: choose from "
                           f"{', '.join(SYSTEMATIC_LIMITS)}")
        low, high = SYSTEMATIC_LIMITS[key]
        if isinstance(value, bool) or not isinstance(value, (int, float)) or \
                not (math.isfinite(value) and low <= value <= high):
            raise SimError(f"odometry error {key} must be a number in [{low:g}, {high:g}], "
                           f"not {value!r}")


class WheelOdometry:
    """Wheel odometry: integrates what the encoders report, errors included."""

    def __init__(self, start: Pose, errors: OdometryErrors, rng: np.random.Generator):
        self.x, self.y, self.heading = float(start.x), float(start.y), float(start.heading)
        self.errors = errors
        self._rng = rng

    def pose(self) -> Pose:
        return Pose(self.x, self.y, self.heading)

    def reading(self) -> tuple[float, float, float]:
        return self.x, self.y, self.heading

    def advance(self, distance: float, rotation: float) -> None:
        """Integrates one step of true motion as the encoders see it."""
        e = self.errors
        travelled = abs(distance)
        measured = distance * e.distance_scale
        if travelled:
            measured += self._rng.normal(0.0, e.distance_noise * travelled)
        turned = rotation * e.turn_scale + e.curvature * distance
        if travelled or rotation:
            spread = e.heading_noise * math.sqrt(travelled + 0.1 * abs(rotation))
            turned += self._rng.normal(0.0, spread)
        mid = self.heading + 0.5 * turned
        self.x += measured * math.cos(mid)
        self.y += measured * math.sin(mid)
        self.heading = wrap_angle(self.heading + turned)


class CalibratedWheels:
    """A WheelOdometry read through velmor.hal.CalibratedOdometry: what a robot running with a
    calibration file reports."""

    def __init__(self, wheels: WheelOdometry, calibration: object):
        from velmor.hal import CalibratedOdometry, ManualOdometry

        self.wheels = wheels
        self.errors = wheels.errors
        self._raw = ManualOdometry(wheels.pose())
        self._odometry = CalibratedOdometry(self._raw, calibration)
        self._pose = self._odometry.get_pose()

    def pose(self) -> Pose:
        return self._pose

    def reading(self) -> tuple[float, float, float]:
        return self._pose.x, self._pose.y, self._pose.heading

    def advance(self, distance: float, rotation: float) -> None:
        self.wheels.advance(distance, rotation)
        self._raw.set_pose(self.wheels.pose())
        self._pose = self._odometry.get_pose()


class PolledOdometry(IOdometry):
    """A WheelOdometry as a live service polls it: from its own thread, so behind a lock, and
    counting the service's polls apart from the caller's."""

    def __init__(self, wheels: WheelOdometry):
        super().__init__()
        self._lock = threading.Lock()
        self._wheels = wheels
        self._owner = threading.get_ident()
        self._polled = threading.Event()
        self.tick_polls = 0
        self.caller_polls = 0

    def get_pose(self) -> Pose:
        with self._lock:
            if threading.get_ident() == self._owner:
                self.caller_polls += 1
            else:
                self.tick_polls += 1
                self._polled.set()
            return self._wheels.pose()

    def wait_for_tick(self, timeout: float) -> bool:
        """Waits until the service has polled the reading of the last advance."""
        return self._polled.wait(timeout)

    def reading(self) -> tuple[float, float, float]:
        with self._lock:
            return self._wheels.reading()

    def advance(self, distance: float, rotation: float) -> None:
        with self._lock:
            self._wheels.advance(distance, rotation)
            self._polled.clear()


class Driver:
    """Turns in place towards each waypoint, then drives to it on the true pose."""

    def __init__(self, waypoints: Sequence[Waypoint], dt: float):
        self.waypoints = list(waypoints)
        self.dt = dt
        self.index = 0
        self.phase = "turn"
        self.speed = 0.0
        self.dwell = 0.0
        self.pushed = 0.0

    @property
    def current(self) -> Waypoint | None:
        return self.waypoints[self.index] if self.index < len(self.waypoints) else None

    @property
    def finished(self) -> bool:
        return self.current is None

    def seeking_contact(self) -> Sequence[SensorOffset]:
        """The bumpers that end the current leg when they touch a wall."""
        w = self.current
        if w is None or not w.contact or self.phase != "drive":
            return ()
        return BACK_BUMPERS if w.reverse else FRONT_BUMPERS

    def pressed(self, count: int, step: float) -> bool:
        """Whether the contact leg ends, given how many of its bumpers are now pressed.

        After the first bumper touches, the robot pushes on a little so that the other one
        can touch too and square it against the wall.
        """
        if count == 0:
            return False
        if count < len(self.seeking_contact()) and self.pushed < CONTACT_PUSH_M:
            self.pushed += abs(step)
            return False
        self.speed = 0.0
        self.dwell = CONTACT_DWELL_S
        self.phase = "dwell"
        return True

    def _next(self) -> None:
        self.index += 1
        self.phase = "turn"
        self.speed = 0.0
        self.pushed = 0.0

    def command(self, x: float, y: float, heading: float) -> tuple[float, float]:
        """(speed m/s, turn rate rad/s) for the next step."""
        w = self.current
        if w is None:
            return 0.0, 0.0
        dt = self.dt
        if self.phase == "dwell":
            self.dwell -= dt
            if self.dwell <= 0.0:
                self._next()
            return 0.0, 0.0
        dx, dy = w.x - x, w.y - y
        distance = math.hypot(dx, dy)
        bearing = math.atan2(dy, dx) + (math.pi if w.reverse else 0.0)
        if w.contact:
            # Square to the table, so that both bumpers meet the wall together; what is left
            # to drive is then measured along that axis.
            bearing = round(bearing / (math.pi / 2)) * (math.pi / 2)
            travel = bearing + (math.pi if w.reverse else 0.0)
            distance = max(0.0, dx * math.cos(travel) + dy * math.sin(travel))
        error = wrap_angle(bearing - heading)
        if self.phase == "drive" and abs(error) > REAIM_ERROR and distance > 0.02:
            # Knocked off its line (an opponent's shove): stop and aim again, rather than
            # circle the waypoint or steer off the table.
            self.phase = "turn"
            self.speed = 0.0
            return 0.0, 0.0
        if self.phase == "turn":
            if distance < 1e-3 or abs(error) < math.radians(0.2):
                self.phase = "drive"
            else:
                rate = min(TURN_RATE, math.sqrt(2.0 * TURN_ACCEL * abs(error)), abs(error) / dt)
                return 0.0, math.copysign(rate, error)
        if distance < 1e-3:
            # A contact leg that reaches its point untouched has nothing to resync on.
            self._next()
            return 0.0, 0.0
        limit = w.speed or CRUISE_SPEED
        if w.contact:
            # Brake to a crawl before the wall, then keep crawling until a bumper fires.
            braking = math.sqrt(2.0 * ACCEL * max(0.0, distance - APPROACH_DISTANCE))
            wanted = min(limit, max(APPROACH_SPEED, braking), distance / dt)
        else:
            wanted = min(limit, math.sqrt(2.0 * ACCEL * distance), distance / dt)
        self.speed = min(wanted, self.speed + ACCEL * dt)
        steer = 0.0 if distance < 0.02 and not w.contact else max(-1.0, min(1.0, 4.0 * error))
        return (-self.speed if w.reverse else self.speed), steer


class Readings(NamedTuple):
    """What the surface sensors report, in LINE_SENSORS and BUMPERS order."""

    line: tuple[bool, ...]
    bumper: tuple[bool, ...]


def sense(table: WorldMap, x: float, y: float, heading: float) -> Readings:
    """The sensors' readings on the true pose (x, y in metres)."""
    x_cm, y_cm = x * 100.0, y * 100.0
    on_line, on_wall = table.sensor_is_on_line, table.sensor_is_on_wall
    return Readings(tuple([on_line(x_cm, y_cm, heading, o) for o in LINE_SENSORS]),
                    tuple([on_wall(x_cm, y_cm, heading, o) for o in BUMPERS]))


def surface_measurements(readings: Readings) -> list[loc.SurfaceMeasurement]:
    measurements = [loc.SurfaceMeasurement(loc.SurfaceKind.LINE, o, on, LINE_SIGMA_CM)
                    for o, on in zip(LINE_SENSORS, readings.line)]
    measurements += [loc.SurfaceMeasurement(loc.SurfaceKind.WALL, o, on, WALL_SIGMA_CM)
                     for o, on in zip(BUMPERS, readings.bumper)]
    return measurements


def wall_snap(table: WorldMap, estimate: Pose, pressed: Sequence[SensorOffset],
              front: bool) -> loc.Observation | None:
    """The soft snap a robot pressed against a wall can make, from the map and its estimate.

    The pressed bumpers sit on the face of the nearest wall, which fixes the axis across an
    axis-aligned wall; both bumpers of a pair pressed also fix the heading. A contact that does
    not fit (a slanted wall, the end of a wall, a robot not square to it) gives None.
    """
    x_cm, y_cm = estimate.x * 100.0, estimate.y * 100.0
    points = [table.probe_sensor(SegmentKind.WALL, x_cm, y_cm, estimate.heading, o)
              for o in pressed]
    px = sum(p.x for p in points) / len(points)
    py = sum(p.y for p in points) / len(points)
    nearest = table.nearest_wall(px, py)
    if nearest is None:
        return None
    wall = nearest.segment
    horizontal = abs(wall.end_y - wall.start_y) < 1e-6
    vertical = abs(wall.end_x - wall.start_x) < 1e-6
    if not (horizontal or vertical):
        return None
    # A bumper fires as soon as it comes within the map's tolerance of the wall's centre line.
    reach = surface_tolerance(wall)
    heading = estimate.heading
    sigma_heading = math.inf
    if horizontal:
        side = 1.0 if y_cm >= wall.start_y else -1.0
        normal = (0.0, side)
        along, low, high = px, min(wall.start_x, wall.end_x), max(wall.start_x, wall.end_x)
    else:
        side = 1.0 if x_cm >= wall.start_x else -1.0
        normal = (side, 0.0)
        along, low, high = py, min(wall.start_y, wall.end_y), max(wall.start_y, wall.end_y)
    if not low <= along <= high:
        return None
    facing = estimate.heading if front else estimate.heading + math.pi
    if math.cos(facing) * -normal[0] + math.sin(facing) * -normal[1] < math.cos(SQUARE_TOLERANCE):
        return None
    if len(pressed) >= 2:
        heading = math.atan2(-normal[1], -normal[0]) if front else math.atan2(normal[1], normal[0])
        sigma_heading = WALL_SNAP_HEADING_SIGMA
    forward = sum(o.forward_cm for o in pressed) / len(pressed)
    strafe = sum(o.strafe_cm for o in pressed) / len(pressed)
    c, s = math.cos(heading), math.sin(heading)
    offset_x, offset_y = forward * c - strafe * s, forward * s + strafe * c
    x, y = estimate.x, estimate.y
    if horizontal:
        y = (wall.start_y + side * reach - offset_y) / 100.0
        sigma = (math.inf, WALL_SNAP_SIGMA_M, sigma_heading)
    else:
        x = (wall.start_x + side * reach - offset_x) / 100.0
        sigma = (WALL_SNAP_SIGMA_M, math.inf, sigma_heading)
    return loc.Observation(Pose(x, y, heading), sigma)
