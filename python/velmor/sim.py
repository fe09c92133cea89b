"""A simulated robot on a competition table, localised by the particle filter.

The robot follows a route of waypoints in real time. Its wheel odometry, written in
Python as a user would write one, drifts with seeded scale, heading and noise errors;
the localization service polls it at 100 Hz and corrects it from line sensors, wall
bumpers and a few soft-snap resyncs (start zone, wall contacts). The sensor readings
come from the true pose only.

    python3 -m velmor.sim [--map NAME|FILE] [--route FILE] [--seed N]
                          [--duration S] [--out PNG] [--json FILE]

Tables are looked up in $VELMOR_TABLES_DIR, then in examples/tables of a checkout
above the current folder or above this file, then in the tables folder of the package.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import math
import os
import sys
import threading
import time
from pathlib import Path
from typing import Any, Iterator, Sequence

import numpy as np

from velmor import localization as loc
from velmor.foundation import Pose
from velmor.hal import IOdometry
from velmor.map import SensorOffset, WorldMap

TABLES_ENV = "VELMOR_TABLES_DIR"
DEFAULT_MAP = "competition"
DEFAULT_ROUTE = Path(__file__).with_name("sim_route.json")
DEFAULT_SEED = 7
DEFAULT_DURATION_S = 20.0

STEP_HZ = 100  # the simulation clock; the service ticks at its own 100 Hz beside it
OBSERVE_PERIOD_S = 0.1  # readings are also sent at once whenever one changes
TICK_WAIT_S = 0.1
TICK_SETTLE_S = 0.002  # a tick pass takes microseconds once it has its reading

# Robot frame in cm: x forward, y to the left.
LINE_SENSORS = [SensorOffset(8.0, -6.0), SensorOffset(8.0, -2.0),
                SensorOffset(8.0, 2.0), SensorOffset(8.0, 6.0)]
FRONT_BUMPERS = [SensorOffset(11.0, -7.0), SensorOffset(11.0, 7.0)]
BACK_BUMPERS = [SensorOffset(-11.0, -7.0), SensorOffset(-11.0, 7.0)]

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


class SimError(Exception):
    """A problem with the inputs of a simulation (map, route, options)."""


# ---------------------------------------------------------------------------------------------
# Inputs: tables and routes


def _walk_up(start: Path) -> Iterator[Path]:
    start = start.resolve()
    yield start
    yield from start.parents


def table_dirs() -> list[Path]:
    """Folders searched for table maps, in order."""
    dirs: list[Path] = []
    env = os.environ.get(TABLES_ENV)
    if env:
        dirs.append(Path(env))
    for base in (Path.cwd(), Path(__file__).parent):
        for folder in _walk_up(base):
            candidate = folder / "examples" / "tables"
            if candidate.is_dir() and candidate not in dirs:
                dirs.append(candidate)
    # The build and the install copy the example tables into the package.
    dirs.append(Path(__file__).with_name("tables"))
    return dirs


def find_map(wanted: str | os.PathLike[str] | None) -> Path:
    """A map file from a path, or from a table name such as "competition"."""
    wanted = str(wanted) if wanted is not None else DEFAULT_MAP
    direct = Path(wanted).expanduser()
    if direct.is_file():
        return direct
    names = [wanted]
    if not wanted.endswith(".json"):
        names = [wanted + ".ftmap.json", wanted + ".json", wanted]
    searched = table_dirs()
    for folder in searched:
        for name in names:
            if (folder / name).is_file():
                return folder / name
    where = "\n  ".join(str(d) + ("" if d.is_dir() else " (missing)") for d in searched)
    raise SimError(f"no table map {wanted!r} found; looked in:\n  {where}\n"
                   f"pass --map FILE or set {TABLES_ENV} to a folder of *.ftmap.json tables")


@dataclasses.dataclass(frozen=True)
class Waypoint:
    x: float
    y: float
    reverse: bool = False  # drive there backwards
    contact: bool = False  # drive until a bumper touches a wall, then resync on it
    speed: float | None = None


@dataclasses.dataclass(frozen=True)
class Route:
    start: tuple[float, float, float]  # x, y in metres, heading in radians
    waypoints: tuple[Waypoint, ...]


def _waypoint(item: Any, where: str) -> Waypoint:
    if isinstance(item, dict):
        unknown = set(item) - {"x", "y", "reverse", "contact", "speed"}
        if unknown or "x" not in item or "y" not in item:
            raise SimError(f"{where}: a waypoint object needs x and y and may have reverse, "
                           f"contact, speed; got keys {sorted(item)}")
        speed = None if item.get("speed") is None else float(item["speed"])
        if speed is not None and not 0.0 < speed <= 2.0:
            raise SimError(f"{where}: speed must lie in (0, 2] m/s, not {speed}")
        return Waypoint(float(item["x"]), float(item["y"]), bool(item.get("reverse", False)),
                        bool(item.get("contact", False)), speed)
    if isinstance(item, (list, tuple)) and len(item) == 2:
        return Waypoint(float(item[0]), float(item[1]))
    raise SimError(f"{where}: a waypoint is [x_m, y_m] or an object with x and y, not {item!r}")


def parse_route(data: Any, where: str = "route") -> Route:
    """A route from its JSON form: a list of waypoints, or {"start": ..., "waypoints": [...]}.

    Without a start, the robot starts on the first waypoint facing the second one.
    """
    start_item = None
    if isinstance(data, dict):
        start_item = data.get("start")
        data = data.get("waypoints")
    if not isinstance(data, list) or not data:
        raise SimError(f"{where}: expected a non-empty list of waypoints")
    try:
        waypoints = [_waypoint(item, f"{where}[{i}]") for i, item in enumerate(data)]
        if start_item is None:
            first = waypoints.pop(0)
            if not waypoints:
                raise SimError(f"{where}: a route without a start needs two waypoints or more")
            heading = math.atan2(waypoints[0].y - first.y, waypoints[0].x - first.x)
            start = (first.x, first.y, heading)
        elif isinstance(start_item, dict):
            start = (float(start_item["x"]), float(start_item["y"]),
                     math.radians(float(start_item.get("heading_deg", 0.0))))
        else:
            x, y, *rest = start_item
            start = (float(x), float(y), math.radians(float(rest[0])) if rest else 0.0)
    except (TypeError, ValueError, KeyError) as error:
        raise SimError(f"{where}: bad start or waypoint ({error})") from None
    return Route(start, tuple(waypoints))


def load_route(path: str | os.PathLike[str]) -> Route:
    try:
        with open(path, encoding="utf-8") as stream:
            data = json.load(stream)
    except OSError as error:
        raise SimError(f"cannot read route {path}: {error.strerror}") from None
    except json.JSONDecodeError as error:
        raise SimError(f"route {path} is not valid JSON: {error}") from None
    return parse_route(data, str(path))


def route_fits(route: Route, table: WorldMap) -> bool:
    width, height = table.width_cm / 100.0, table.height_cm / 100.0
    points = [route.start[:2]] + [(w.x, w.y) for w in route.waypoints]
    return all(0.0 <= x <= width and 0.0 <= y <= height for x, y in points)


def sweep_route(table: WorldMap) -> Route:
    """A zigzag across the table for tables the shipped route does not fit.

    Slanted legs cross lines of either direction, so both axes get corrected.
    """
    width, height = table.width_cm / 100.0, table.height_cm / 100.0
    margin = 0.15
    xs = np.linspace(margin, width - margin, max(3, int((width - 2 * margin) / 0.3) + 1))
    waypoints = [Waypoint(margin, 0.0, reverse=True, contact=True)]
    waypoints += [Waypoint(float(x), height - margin if i % 2 else margin)
                  for i, x in enumerate(xs) if i]
    return Route((margin, margin, math.pi / 2), tuple(waypoints))


# ---------------------------------------------------------------------------------------------
# The robot: odometry, driving and sensors


def wrap(angle: float) -> float:
    return (angle + math.pi) % (2.0 * math.pi) - math.pi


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


class SimulatedOdometry(IOdometry):
    """Wheel odometry: integrates what the encoders report, errors included.

    The service polls it from its own thread, so the reading is guarded by a lock.
    """

    def __init__(self, start: Pose, errors: OdometryErrors, rng: np.random.Generator):
        super().__init__()
        self._lock = threading.Lock()
        self._x, self._y, self._heading = float(start.x), float(start.y), float(start.heading)
        self._errors = errors
        self._rng = rng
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
            return Pose(self._x, self._y, self._heading)

    def wait_for_tick(self, timeout: float) -> bool:
        """Waits until the service has polled the reading of the last advance."""
        return self._polled.wait(timeout)

    def reading(self) -> tuple[float, float, float]:
        with self._lock:
            return self._x, self._y, self._heading

    def advance(self, distance: float, rotation: float) -> None:
        """Integrates one step of true motion as the encoders see it."""
        e = self._errors
        travelled = abs(distance)
        measured = distance * e.distance_scale
        if travelled:
            measured += self._rng.normal(0.0, e.distance_noise * travelled)
        turned = rotation * e.turn_scale + e.curvature * distance
        if travelled or rotation:
            spread = e.heading_noise * math.sqrt(travelled + 0.1 * abs(rotation))
            turned += self._rng.normal(0.0, spread)
        with self._lock:
            mid = self._heading + 0.5 * turned
            self._x += measured * math.cos(mid)
            self._y += measured * math.sin(mid)
            self._heading = wrap(self._heading + turned)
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
        error = wrap(bearing - heading)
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


def _segment_distance(px: float, py: float, segment: Any) -> float:
    ax, ay, bx, by = segment.start_x, segment.start_y, segment.end_x, segment.end_y
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0.0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length2))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def wall_snap(table: WorldMap, estimate: Pose, pressed: Sequence[SensorOffset],
              front: bool) -> loc.Observation | None:
    """The soft snap a robot pressed against a wall can make, from the map and its estimate.

    The pressed bumpers sit on the face of the nearest wall, which fixes the axis across an
    axis-aligned wall; both bumpers of a pair pressed also fix the heading. A contact that does
    not fit (a slanted wall, the end of a wall, a robot not square to it) gives None.
    """
    x_cm, y_cm = estimate.x * 100.0, estimate.y * 100.0
    points = [table.sensor_field_position(x_cm, y_cm, estimate.heading, o) for o in pressed]
    px = sum(p[0] for p in points) / len(points)
    py = sum(p[1] for p in points) / len(points)
    wall = min(table.walls(), key=lambda s: _segment_distance(px, py, s))
    horizontal = abs(wall.end_y - wall.start_y) < 1e-6
    vertical = abs(wall.end_x - wall.start_x) < 1e-6
    if not (horizontal or vertical):
        return None
    # The map's contact tolerance: a bumper fires this far from the wall's centre line.
    reach = max(0.5, 0.5 * wall.width_cm)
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


# ---------------------------------------------------------------------------------------------
# The run


@dataclasses.dataclass
class SimConfig:
    map: str | os.PathLike[str] | None = None
    route: str | os.PathLike[str] | None = None
    seed: int = DEFAULT_SEED
    duration: float = DEFAULT_DURATION_S
    odometry_error: float = 1.0
    out: str | os.PathLike[str] | None = "sim.png"
    json: str | os.PathLike[str] | None = None


def localization_config(seed: int) -> loc.LocalizationConfig:
    # Motion noise for a 100 Hz wheel odometry: about 1 mm a tick plus 4 % of the step covers
    # its drift between line crossings, and a small heading noise keeps the headings of the
    # cloud from wandering (the defaults add 0.01 rad a tick).
    return loc.LocalizationConfig(
        tick_period_ms=10,
        particle_count=256,
        process_translation_noise_m=0.001,
        process_translation_noise_per_m=0.04,
        process_heading_noise_rad=0.001,
        process_heading_noise_per_rad=0.03,
        observation_injection_ratio=0.35,
        resample_effective_sample_ratio=0.5,
        rng_seed=seed & 0xFFFFFFFF,
    )


def _surface_measurements(readings: dict[str, list[bool]]) -> list[loc.SurfaceMeasurement]:
    measurements = [loc.SurfaceMeasurement(loc.SurfaceKind.LINE, o, on, LINE_SIGMA_CM)
                    for o, on in zip(LINE_SENSORS, readings["line"])]
    measurements += [loc.SurfaceMeasurement(loc.SurfaceKind.WALL, o, on, WALL_SIGMA_CM)
                     for o, on in zip(FRONT_BUMPERS + BACK_BUMPERS, readings["bumper"])]
    return measurements


def _error_stats(errors_cm: np.ndarray, heading_deg: np.ndarray) -> dict[str, float]:
    return {
        "position_rmse_cm": float(np.sqrt(np.mean(errors_cm ** 2))),
        "position_max_cm": float(np.max(errors_cm)),
        "final_position_cm": float(errors_cm[-1]),
        "heading_rmse_deg": float(np.sqrt(np.mean(heading_deg ** 2))),
        "heading_max_deg": float(np.max(np.abs(heading_deg))),
    }


def run(config: SimConfig) -> dict[str, Any]:
    """Runs one simulation in real time; returns its summary (and writes the requested files)."""
    if not (config.duration > 0.0 and math.isfinite(config.duration)):
        raise SimError("duration must be a positive number of seconds")
    if not (0.0 <= config.odometry_error <= 10.0):
        raise SimError("odometry error factor must lie between 0 and 10")
    map_path = find_map(config.map)
    try:
        table = WorldMap.from_file(str(map_path))
    except (ValueError, RuntimeError, OSError) as error:
        raise SimError(f"cannot load table map {map_path}: {error}") from None
    if config.route is not None:
        route = load_route(config.route)
        if not route_fits(route, table):
            raise SimError(f"route {config.route} leaves the {table.width_cm:g} x "
                           f"{table.height_cm:g} cm table of {map_path.name}")
    else:
        route = load_route(DEFAULT_ROUTE)
        if not route_fits(route, table):
            route = sweep_route(table)

    rng = np.random.default_rng(config.seed)
    errors = OdometryErrors.draw(rng, config.odometry_error)
    nominal = Pose(*route.start[:2], route.start[2])
    # Placed by hand in the start zone, as well as the start snap's sigmas claim.
    truth = [route.start[0] + rng.normal(0.0, START_SIGMA[0]),
             route.start[1] + rng.normal(0.0, START_SIGMA[1]),
             wrap(route.start[2] + rng.normal(0.0, START_SIGMA[2]))]
    odometry = SimulatedOdometry(nominal, errors, rng)
    service = loc.Localization(odometry, localization_config(config.seed), table)

    dt = 1.0 / STEP_HZ
    steps = max(1, int(round(config.duration * STEP_HZ)))
    driver = Driver(route.waypoints, dt)
    times = np.empty(steps + 1)
    true_path = np.empty((steps + 1, 3))
    odo_path = np.empty((steps + 1, 3))
    est_path = np.empty((steps + 1, 3))
    resyncs: list[dict[str, Any]] = []
    observations = 0

    def sense() -> dict[str, list[bool]]:
        x_cm, y_cm, heading = truth[0] * 100.0, truth[1] * 100.0, truth[2]
        return {
            "line": [table.sensor_is_on_line(x_cm, y_cm, heading, o) for o in LINE_SENSORS],
            "bumper": [table.sensor_is_on_wall(x_cm, y_cm, heading, o)
                       for o in FRONT_BUMPERS + BACK_BUMPERS],
        }

    def record(i: int, t: float) -> None:
        estimate = service.get_pose()
        times[i] = t
        true_path[i] = truth
        odo_path[i] = odometry.reading()
        est_path[i] = (estimate.x, estimate.y, estimate.heading)

    def resync(kind: str, observation: loc.Observation, t: float) -> None:
        nonlocal observations
        service.observe(observation)
        observations += 1
        sigma = observation.sigma
        resyncs.append({"time_s": round(t, 3), "kind": kind,
                        "axes": "".join(a for a, s in zip("xyh", sigma) if math.isfinite(s)),
                        "true_x_m": truth[0], "true_y_m": truth[1]})

    try:
        # Standing in the start zone: the robot knows where it was put.
        resync("start zone", loc.Observation(nominal, START_SIGMA), 0.0)
        readings = sense()
        last_sent = readings
        last_observe = 0.0
        start_clock = time.monotonic()
        record(0, 0.0)
        for i in range(1, steps + 1):
            t = i * dt
            speed, rate = driver.command(*truth)
            distance, rotation = speed * dt, rate * dt
            mid = truth[2] + 0.5 * rotation
            truth[0] += distance * math.cos(mid)
            truth[1] += distance * math.sin(mid)
            truth[2] = wrap(truth[2] + rotation)
            odometry.advance(distance, rotation)

            pause = start_clock + t - time.monotonic()
            if pause > 0.0:
                time.sleep(pause)
            # observe() re-anchors the service on a fresh odometry reading and so drops any
            # motion its ticks have not yet taken: let a tick take this step's reading first.
            if odometry.wait_for_tick(TICK_WAIT_S):
                time.sleep(TICK_SETTLE_S)

            readings = sense()
            seeking = driver.seeking_contact()
            if seeking:
                pressed = [o for o, on in zip(FRONT_BUMPERS + BACK_BUMPERS, readings["bumper"])
                           if on and o in seeking]
                if driver.pressed(len(pressed), distance):
                    snap = wall_snap(table, service.get_pose(), pressed, seeking is FRONT_BUMPERS)
                    if snap is not None:
                        snap.surface_measurements = _surface_measurements(readings)
                        resync("wall contact", snap, t)
                        last_sent, last_observe = readings, t
            if readings != last_sent or t - last_observe >= OBSERVE_PERIOD_S - 1e-9:
                observation = loc.Observation(service.get_pose(), (math.inf, math.inf, math.inf))
                observation.surface_measurements = _surface_measurements(readings)
                service.observe(observation)
                observations += 1
                last_sent, last_observe = readings, t
            record(i, t)
        elapsed = time.monotonic() - start_clock
    finally:
        service.stop()

    est_err = np.hypot(est_path[:, 0] - true_path[:, 0], est_path[:, 1] - true_path[:, 1]) * 100
    odo_err = np.hypot(odo_path[:, 0] - true_path[:, 0], odo_path[:, 1] - true_path[:, 1]) * 100
    wrap_deg = np.vectorize(lambda a: math.degrees(wrap(a)))
    est_head = wrap_deg(est_path[:, 2] - true_path[:, 2])
    odo_head = wrap_deg(odo_path[:, 2] - true_path[:, 2])
    summary: dict[str, Any] = {
        "map": str(map_path),
        "seed": config.seed,
        "duration_s": round(times[-1], 3),
        "wall_clock_s": round(elapsed, 3),
        "steps": steps,
        "ticks": odometry.tick_polls,
        "observations": observations,
        "resyncs": resyncs,
        "route_completed": driver.finished,
        "distance_m": float(np.sum(np.hypot(np.diff(true_path[:, 0]), np.diff(true_path[:, 1])))),
        "odometry_errors": dataclasses.asdict(errors),
        "estimate": _error_stats(est_err, est_head),
        "odometry": _error_stats(odo_err, odo_head),
    }
    if config.out is not None:
        plot(Path(config.out), table, map_path, times, true_path, odo_path, est_path,
             est_err, odo_err, resyncs, summary)
        summary["png"] = str(config.out)
    if config.json is not None:
        with open(config.json, "w", encoding="utf-8") as stream:
            json.dump(summary, stream, indent=2)
            stream.write("\n")
    return summary


# ---------------------------------------------------------------------------------------------
# Output


def _band(segment: Any, width: float) -> np.ndarray:
    """The outline of a segment drawn with its width, in cm."""
    a = np.array([segment.start_x, segment.start_y], dtype=float)
    b = np.array([segment.end_x, segment.end_y], dtype=float)
    d = b - a
    length = float(np.hypot(*d))
    if length == 0.0:
        d = np.array([1.0, 0.0])
    else:
        d = d / length
    n = np.array([-d[1], d[0]]) * (width / 2.0)
    a, b = a - d * width / 2.0, b + d * width / 2.0
    return np.array([a + n, b + n, b - n, a - n])


def plot(path: Path, table: WorldMap, map_path: Path, times: np.ndarray, true_path: np.ndarray,
         odo_path: np.ndarray, est_path: np.ndarray, est_err: np.ndarray, odo_err: np.ndarray,
         resyncs: list[dict[str, Any]], summary: dict[str, Any]) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Polygon, Rectangle

    fig, (ax, ax_err) = plt.subplots(2, 1, figsize=(10, 10.5),
                                     gridspec_kw={"height_ratios": [2.3, 1.0]})
    w, h = table.width_cm, table.height_cm
    ax.add_patch(Rectangle((0, 0), w, h, facecolor="#f4efe4", edgecolor="none", zorder=0))
    for segment in table.lines():
        ax.add_patch(Polygon(_band(segment, segment.width_cm), closed=True,
                             facecolor="#3a3a3a", edgecolor="none", zorder=1))
    for segment in table.walls():
        ax.add_patch(Polygon(_band(segment, max(segment.width_cm, 1.5)), closed=True,
                             facecolor="#8b5a2b", edgecolor="none", zorder=2))
    ax.plot(true_path[:, 0] * 100, true_path[:, 1] * 100, color="black", lw=2.2,
            label="true path", zorder=4)
    ax.plot(odo_path[:, 0] * 100, odo_path[:, 1] * 100, color="#d62728", lw=1.6, ls="--",
            label="odometry only (dead reckoning)", zorder=5)
    ax.plot(est_path[:, 0] * 100, est_path[:, 1] * 100, color="#1f77b4", lw=1.6,
            label="particle-filter estimate", zorder=6)
    for kind, marker in (("start zone", "*"), ("wall contact", "P")):
        points = [r for r in resyncs if r["kind"] == kind]
        if points:
            ax.plot([r["true_x_m"] * 100 for r in points], [r["true_y_m"] * 100 for r in points],
                    marker, color="#ff7f0e", ms=14, mec="black", ls="none",
                    label=f"resync: {kind}", zorder=8)
    ax.set_xlim(-5, w + 5)
    ax.set_ylim(-5, h + 5)
    ax.set_aspect("equal")
    ax.set_xlabel("x [cm]")
    ax.set_ylabel("y [cm]")
    ax.set_title(f"{map_path.name}: {summary['distance_m']:.1f} m in {summary['duration_s']:g} s, "
                 f"seed {summary['seed']}")
    ax.legend(loc="upper left", fontsize=8.5, framealpha=0.9, bbox_to_anchor=(0.0, -0.08),
              ncol=3)

    est, odo = summary["estimate"], summary["odometry"]
    ax_err.plot(times, odo_err, color="#d62728", lw=1.4, ls="--",
                label=f"odometry only (RMSE {odo['position_rmse_cm']:.1f} cm)")
    ax_err.plot(times, est_err, color="#1f77b4", lw=1.4,
                label=f"estimate (RMSE {est['position_rmse_cm']:.1f} cm)")
    for i, r in enumerate(resyncs):
        ax_err.axvline(r["time_s"], color="#ff7f0e", lw=1.0, ls=":",
                       label="resync" if i == 0 else None)
    ax_err.set_xlim(0, times[-1])
    ax_err.set_ylim(bottom=0)
    ax_err.set_xlabel("time [s]")
    ax_err.set_ylabel("position error [cm]")
    ax_err.grid(alpha=0.3)
    ax_err.legend(loc="upper left", fontsize=9)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def format_summary(summary: dict[str, Any]) -> str:
    est, odo = summary["estimate"], summary["odometry"]
    rows = [
        ("position RMSE [cm]", "position_rmse_cm"),
        ("position max [cm]", "position_max_cm"),
        ("final position [cm]", "final_position_cm"),
        ("heading RMSE [deg]", "heading_rmse_deg"),
    ]
    lines = [
        f"map           {Path(summary['map']).name}",
        f"seed          {summary['seed']}",
        f"duration      {summary['duration_s']:.1f} s ({summary['distance_m']:.2f} m driven, "
        f"route {'completed' if summary['route_completed'] else 'not completed'})",
        f"ticks         {summary['ticks']} odometry polls by the service",
        f"observations  {summary['observations']} ({len(summary['resyncs'])} resyncs)",
        "",
        f"{'':22}{'estimate':>10}{'odometry':>10}",
    ]
    lines += [f"{label:22}{est[key]:10.2f}{odo[key]:10.2f}" for label, key in rows]
    return "\n".join(lines)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m velmor.sim",
        description="Drive a simulated robot on a table and localise it with the particle filter.")
    parser.add_argument("--map", default=DEFAULT_MAP,
                        help="table name in the tables folder or an ftmap file "
                        "(default: %(default)s)")
    parser.add_argument("--route", help="JSON route: a list of [x_m, y_m] waypoints or objects "
                        "with x, y, reverse, contact, speed (default: the shipped route)")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED,
                        help="seed of the odometry errors and the filter (default: %(default)s)")
    parser.add_argument("--duration", type=float, default=DEFAULT_DURATION_S,
                        help="seconds of real time to drive (default: %(default)s)")
    parser.add_argument("--odometry-error", type=float, default=1.0, metavar="FACTOR",
                        help="multiplies the odometry's errors: scale 1-2 %%, turn 0.5-1.5 %%, "
                        "drift 0.3-0.7 deg/m, noise (default: %(default)s)")
    parser.add_argument("--out", default="sim.png", help="PNG to write (default: %(default)s)")
    parser.add_argument("--json", help="also write the summary as JSON to this file")
    args = parser.parse_args(argv)
    config = SimConfig(map=args.map, route=args.route, seed=args.seed, duration=args.duration,
                       odometry_error=args.odometry_error, out=args.out, json=args.json)
    try:
        summary = run(config)
    except SimError as error:
        print(f"velmor.sim: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    print(format_summary(summary))
    written = [str(f) for f in (config.out, config.json) if f is not None]
    print("\nwrote " + " and ".join(written))
    return 0


if __name__ == "__main__":
    sys.exit(main())
