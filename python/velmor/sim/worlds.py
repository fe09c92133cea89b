"""Worlds for the simulator beyond its one table and route: tables generated at random, random
routes through a table's free space with wall squarings, line sensors at other offsets, and
wheel odometry with per-wheel errors. A world is drawn from a generator, so the same seed gives
the same world; velmor.sim.families names the kinds of world and draws them."""

from __future__ import annotations

import dataclasses
import json
import math
from pathlib import Path
from typing import Any, Sequence

import numpy as np

from velmor import localization as loc
from velmor.foundation import Pose
from velmor.map import SensorOffset, WorldMap

from .errors import SimError
from .robot import (BUMPERS, LINE_SENSORS, LINE_SIGMA_CM, WALL_SIGMA_CM, OdometryErrors,
                    Readings, WheelOdometry)
from .route import (GRID_CM, SIDE_CLEARANCE_CM, TURN_CLEARANCE_CM, Route, Waypoint, _leg_points,
                    free_cells_from, route_fits, route_problem)
from .tables import load_table

SHIPPED_TABLES = ("competition", "small", "dense200")
TRACK_M = 0.2  # between the wheels' contact points, as the miscalibrated scenario has it
ATTEMPTS = 40  # draws of a table or route before a world is given up as impossible


# --- line sensors ------------------------------------------------------------------------------

SENSOR_COUNT = (2, 6)
# Under the robot's body: its bumpers stand 11 cm ahead and behind, 7 cm aside.
SENSOR_FORWARD_CM = (-9.0, 10.0)
SENSOR_STRAFE_CM = (-6.5, 6.5)
SENSOR_SPACING_CM = 2.0


def line_sensor_layout(rng: np.random.Generator) -> tuple[SensorOffset, ...]:
    """2-6 line sensors at random offsets under the robot, at least SENSOR_SPACING_CM apart,
    ordered from right to left."""
    count = int(rng.integers(SENSOR_COUNT[0], SENSOR_COUNT[1] + 1))
    points: list[tuple[float, float]] = []
    while len(points) < count:
        point = (round(float(rng.uniform(*SENSOR_FORWARD_CM)) * 2.0) / 2.0,
                 round(float(rng.uniform(*SENSOR_STRAFE_CM)) * 2.0) / 2.0)
        if all(math.dist(point, p) >= SENSOR_SPACING_CM for p in points):
            points.append(point)
    return tuple(SensorOffset(f, s) for f, s in sorted(points, key=lambda p: (p[1], p[0])))


def sense(table: WorldMap, truth: Sequence[float],
          line_sensors: Sequence[SensorOffset]) -> Readings:
    """The readings of these line sensors and of the bumpers on the true pose (x, y m)."""
    x_cm, y_cm, heading = truth[0] * 100.0, truth[1] * 100.0, truth[2]
    on_line, on_wall = table.sensor_is_on_line, table.sensor_is_on_wall
    return Readings(tuple([on_line(x_cm, y_cm, heading, o) for o in line_sensors]),
                    tuple([on_wall(x_cm, y_cm, heading, o) for o in BUMPERS]))


def surface_measurements(readings: Readings,
                         line_sensors: Sequence[SensorOffset]) -> list[loc.SurfaceMeasurement]:
    measurements = [loc.SurfaceMeasurement(loc.SurfaceKind.LINE, o, on, LINE_SIGMA_CM)
                    for o, on in zip(line_sensors, readings.line, strict=True)]
    measurements += [loc.SurfaceMeasurement(loc.SurfaceKind.WALL, o, on, WALL_SIGMA_CM)
                     for o, on in zip(BUMPERS, readings.bumper)]
    return measurements


# --- wheels ------------------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class WheelErrors:
    """Errors of the wheels themselves, besides the odometry's drawn OdometryErrors."""

    left_scale: float  # counted / true travel of each wheel
    right_scale: float
    track_error: float  # the track width the odometry assumes, over the true one, minus 1
    left_backlash_m: float  # play counted on each reversal of a wheel before it moves
    right_backlash_m: float
    noise: float  # m per sqrt of a metre a wheel travels

    @classmethod
    def draw(cls, rng: np.random.Generator) -> "WheelErrors":
        return cls(left_scale=1.0 + float(rng.uniform(-0.01, 0.01)),
                   right_scale=1.0 + float(rng.uniform(-0.01, 0.01)),
                   track_error=float(rng.uniform(-0.03, 0.03)),
                   left_backlash_m=float(rng.uniform(0.0, 0.0015)),
                   right_backlash_m=float(rng.uniform(0.0, 0.0015)),
                   noise=float(rng.uniform(0.0, 0.004)))


class WorldWheels(WheelOdometry):
    """Wheel odometry that counts each wheel's travel, with its scale, backlash and noise, and
    turns it into a step by a track width that is a little off; the step then meets the drawn
    OdometryErrors as a WheelOdometry's does."""

    def __init__(self, start: Pose, errors: OdometryErrors, rng: np.random.Generator,
                 wheel: WheelErrors, wheel_rng: np.random.Generator):
        super().__init__(start, errors, rng)
        self.wheel = wheel
        self._wheel_rng = wheel_rng
        self._direction = [0.0, 0.0]

    def advance(self, distance: float, rotation: float) -> None:
        w = self.wheel
        travels = (distance - 0.5 * TRACK_M * rotation, distance + 0.5 * TRACK_M * rotation)
        scales = (w.left_scale, w.right_scale)
        backlash = (w.left_backlash_m, w.right_backlash_m)
        counted = [0.0, 0.0]
        for k, travel in enumerate(travels):
            if not travel:
                continue
            counted[k] = travel * scales[k]
            direction = math.copysign(1.0, travel)
            if direction != self._direction[k]:
                # The motor turns through the gear's play before the wheel follows.
                if self._direction[k]:
                    counted[k] += direction * backlash[k]
                self._direction[k] = direction
            if w.noise:
                counted[k] += self._wheel_rng.normal(0.0, w.noise * math.sqrt(abs(travel)))
        track = TRACK_M * (1.0 + w.track_error)
        super().advance(0.5 * (counted[0] + counted[1]), (counted[1] - counted[0]) / track)


# --- tables ------------------------------------------------------------------------------------

TABLE_WIDTH_CM = (180.0, 360.0)
TABLE_HEIGHT_CM = (120.0, 240.0)
FREE_SHARE = 0.4  # a generated table keeps at least this share of its cells free to drive


def _segment(kind: str, a: tuple[float, float], b: tuple[float, float],
             width: float) -> dict[str, Any]:
    return {"kind": kind, "start": a, "end": b, "width": round(width, 1)}


def _random_lines(rng: np.random.Generator, width: float, height: float) -> list[dict[str, Any]]:
    lines = []
    for _ in range(int(rng.integers(0, 3))):  # zones in corners, outlined by tape
        size = float(rng.uniform(25.0, 50.0))
        x0 = 2.0 if rng.random() < 0.5 else width - 2.0 - size
        y0 = 2.0 if rng.random() < 0.5 else height - 2.0 - size
        corners = [(x0, y0), (x0 + size, y0), (x0 + size, y0 + size), (x0, y0 + size)]
        tape = float(rng.uniform(1.5, 2.5))
        lines += [_segment("line", corners[k], corners[(k + 1) % 4], tape) for k in range(4)]
    for _ in range(int(rng.integers(4, 21))):
        length = float(rng.uniform(20.0, 0.7 * max(width, height)))
        if rng.random() < 0.65:  # most tape runs along the table
            angle = float(rng.choice((0.0, math.pi / 2)))
        else:
            angle = float(rng.uniform(0.0, math.pi))
        cx, cy = float(rng.uniform(2.0, width - 2.0)), float(rng.uniform(2.0, height - 2.0))
        dx, dy = 0.5 * length * math.cos(angle), 0.5 * length * math.sin(angle)

        def inside(x: float, y: float) -> tuple[float, float]:
            return min(width - 2.0, max(2.0, x)), min(height - 2.0, max(2.0, y))

        lines.append(_segment("line", inside(cx - dx, cy - dy), inside(cx + dx, cy + dy),
                              float(rng.uniform(1.5, 2.5))))
    return lines


def _random_walls(rng: np.random.Generator, width: float, height: float) -> list[dict[str, Any]]:
    walls = []
    for _ in range(int(rng.integers(0, 7))):
        length = float(rng.uniform(20.0, 60.0))
        thickness = float(rng.uniform(1.5, 3.5))
        side = int(rng.integers(0, 5))  # 0-3: standing out of a border wall; 4: free-standing
        if side == 4:
            x0 = float(rng.uniform(40.0, width - 40.0))
            y0 = float(rng.uniform(40.0, height - 40.0))
            angle = float(rng.choice((0.0, math.pi / 2))) if rng.random() < 0.75 else \
                float(rng.uniform(0.0, math.pi))
            end = (x0 + length * math.cos(angle), y0 + length * math.sin(angle))
            end = (min(width - 40.0, max(40.0, end[0])), min(height - 40.0, max(40.0, end[1])))
            walls.append(_segment("wall", (x0, y0), end, thickness))
            continue
        along = width if side in (0, 2) else height
        at = float(rng.uniform(40.0, along - 40.0))
        reach = min(length, 0.35 * (height if side in (0, 2) else width))
        if side == 0:
            walls.append(_segment("wall", (at, 0.0), (at, reach), thickness))
        elif side == 2:
            walls.append(_segment("wall", (at, height), (at, height - reach), thickness))
        elif side == 1:
            walls.append(_segment("wall", (width, at), (width - reach, at), thickness))
        else:
            walls.append(_segment("wall", (0.0, at), (reach, at), thickness))
    return walls


def ftmap_document(name: str, width: float, height: float,
                   segments: Sequence[dict[str, Any]]) -> str:
    """The ftmap text of a table given in table coordinates (y up)."""
    def y(value: float) -> float:
        return round(height - value, 1)

    entries = [{"kind": s["kind"], "startX": round(s["start"][0], 1), "startY": y(s["start"][1]),
                "endX": round(s["end"][0], 1), "endY": y(s["end"][1]), "widthCm": s["width"]}
               for s in segments]
    return json.dumps({"format": "flowchart-table-map", "version": 1, "name": name,
                       "table": {"widthCm": width, "heightCm": height}, "lines": entries},
                      indent=1)


def free_space(table: WorldMap) -> np.ndarray:
    """Which GRID_CM cells (rows along y) leave the robot room to turn in place."""
    columns, rows = int(table.width_cm // GRID_CM), int(table.height_cm // GRID_CM)
    clearance = table.distance_to_nearest_wall
    return np.array([[clearance((c + 0.5) * GRID_CM, (r + 0.5) * GRID_CM) >= TURN_CLEARANCE_CM
                      for c in range(columns)] for r in range(rows)], dtype=bool)


def generated_table(rng: np.random.Generator, name: str = "generated table") -> tuple[WorldMap, str]:
    """A table of random size with lines and walls placed at random (its border walls are
    always there), with room enough to drive; and its ftmap text."""
    for _ in range(ATTEMPTS):
        width = 10.0 * round(float(rng.uniform(*TABLE_WIDTH_CM)) / 10.0)
        height = 10.0 * round(float(rng.uniform(*TABLE_HEIGHT_CM)) / 10.0)
        segments = _random_lines(rng, width, height) + _random_walls(rng, width, height)
        text = ftmap_document(name, width, height, segments)
        table = WorldMap()
        table.parse_ftmap(text)
        free = free_space(table)
        if free.mean() >= FREE_SHARE and _largest_part(free) >= 0.8 * free.sum():
            return table, text
    raise SimError("no generated table left room to drive")


# --- routes ------------------------------------------------------------------------------------

Cell = tuple[int, int]  # row (y), column (x)

SQUARE_MARGIN_CM = 15.0  # a squared-on wall reaches this far beyond both bumpers
SQUARE_RUN_CM = (25.0, 90.0)  # from the turning point to the wall
ROUTE_LENGTH_M = (7.0, 10.0)
SPEED = (0.35, 0.8)  # m/s, cruise speed of a world's robot
MOVES = 14
# Legs keep this far from walls, more than a route must: the robot starts up to a few cm off
# its planned start, and the driver steers onto each leg from where it is.
CLEARANCE_CM = SIDE_CLEARANCE_CM + 2.0


def _parts(free: np.ndarray) -> list[set[Cell]]:
    seen: set[Cell] = set()
    parts = []
    for start in zip(*np.nonzero(free)):
        origin = (int(start[0]), int(start[1]))
        if origin in seen:
            continue
        part = set(free_cells_from(free, origin))
        seen |= part
        parts.append(part)
    return parts


def _largest_part(free: np.ndarray) -> int:
    return max((len(p) for p in _parts(free)), default=0)



def _centre(cell: Cell) -> tuple[float, float]:
    return ((cell[1] + 0.5) * GRID_CM / 100.0, (cell[0] + 0.5) * GRID_CM / 100.0)


def _clear(table: WorldMap, a: tuple[float, float], b: tuple[float, float]) -> bool:
    return all(table.distance_to_nearest_wall(float(x), float(y)) >= CLEARANCE_CM
               for x, y in _leg_points(a, b))


def _path(table: WorldMap, free: np.ndarray, here: Cell, goal: Cell) -> list[tuple[float, float]]:
    """The points after here on the grid's shortest path to goal, straightened to as few legs
    as keep clear of the walls."""
    came = free_cells_from(free, here)
    cells: list[Cell] = []
    cell: Cell | None = goal
    while cell is not None:
        cells.append(cell)
        cell = came[cell]
    path = [_centre(c) for c in reversed(cells)]
    points = []
    k = 0
    while k < len(path) - 1:
        far = len(path) - 1
        while far > k + 1 and not _clear(table, path[k], path[far]):
            far -= 1
        points.append(path[far])
        k = far
    return points


def _border(table: WorldMap, side: int) -> tuple[float, float, float, float]:
    w, h = table.width_cm, table.height_cm
    return ((0.0, 0.0, w, 0.0), (w, 0.0, w, h), (w, h, 0.0, h), (0.0, h, 0.0, 0.0))[side]


def _squaring(table: WorldMap, cell: Cell, axis: int) -> Waypoint | None:
    """The contact waypoint that squares the robot, turning at cell, against the wall it meets
    along the table axis axis (0 +x, 1 +y, 2 -x, 3 -y), or None when there is no wall there
    to square on: a slanted one, the end of one, or another wall in the bumpers' way."""
    x, y = ((cell[1] + 0.5) * GRID_CM, (cell[0] + 0.5) * GRID_CM)
    direction = axis * math.pi / 2
    hit = table.nearest_wall_along_ray(x, y, direction, SQUARE_RUN_CM[1] + 15.0)
    if hit is None or hit.distance < SQUARE_RUN_CM[0] + 12.0:
        return None
    if hit.segment is not None:
        s = table.segments[hit.segment]
        a, b = (s.start_x, s.start_y), (s.end_x, s.end_y)
    else:
        assert hit.border is not None
        sx, sy, ex, ey = _border(table, hit.border)
        a, b = (sx, sy), (ex, ey)
    across = 0 if axis % 2 == 0 else 1  # the coordinate the wall fixes
    along = 1 - across
    if abs(a[across] - b[across]) > 1e-3:
        return None  # not square to the drive
    low, high = min(a[along], b[along]), max(a[along], b[along])
    here = (x, y)[along]
    reach = max(abs(o.strafe_cm) for o in BUMPERS) + SQUARE_MARGIN_CM
    if not low + reach <= here <= high - reach:
        return None
    # The robot's sides keep clear of every wall on the way (a wall alongside would be no
    # contact at all), and nothing else is beside the bumpers where they meet this one, so
    # that the snap takes it.
    stop = hit.distance - 12.0
    cx, cy = x + stop * math.cos(direction), y + stop * math.sin(direction)
    if not _clear(table, (x / 100.0, y / 100.0), (cx / 100.0, cy / 100.0)):
        return None
    for offset in (-reach, -7.0, 0.0, 7.0, reach):
        px = cx + 11.0 * math.cos(direction) - offset * math.sin(direction)
        py = cy + 11.0 * math.sin(direction) + offset * math.cos(direction)
        nearest = table.nearest_wall(px, py)
        met = nearest.segment if nearest is not None else None
        if met is None or \
                abs(met.start_x - met.end_x if across == 0 else met.start_y - met.end_y) > 1e-3 \
                or abs((met.start_x, met.start_y)[across] - a[across]) > 1e-3:
            return None
    wx = a[0] if across == 0 else x
    wy = a[1] if across == 1 else y
    return Waypoint(wx / 100.0, wy / 100.0, contact=True)


def random_route(table: WorldMap, rng: np.random.Generator, squarings: int = 2) -> Route:
    """A random route through the table's widest free space: legs to random spots along the
    grid's shortest paths, and squarings wall contacts (backing or driving into a wall that is
    square to the table, then out again), the first within the first two moves. Raises
    SimError when the table has no room for a route, or no wall to square on."""
    free = free_space(table)
    parts = _parts(free)
    largest: set[Cell] = max(parts, key=len) if parts else set()
    cells = sorted(largest)
    if len(cells) < 2:
        raise SimError(f"the {table.width_cm:g} x {table.height_cm:g} cm table has no room "
                       "for the robot to drive between its walls")
    speed = round(float(rng.uniform(*SPEED)), 2)

    def site() -> tuple[Cell, Waypoint]:
        for _ in range(400):
            cell = cells[int(rng.integers(len(cells)))]
            contact = _squaring(table, cell, int(rng.integers(4)))
            if contact is not None:
                return cell, contact
        raise SimError(f"the {table.width_cm:g} x {table.height_cm:g} cm table has no wall "
                       "to square on")

    for _ in range(ATTEMPTS):
        here = cells[int(rng.integers(len(cells)))]
        start = position = _centre(here)
        heading = float(rng.uniform(-math.pi, math.pi))
        target = float(rng.uniform(*ROUTE_LENGTH_M))
        later = rng.permutation(np.arange(2, 6))[:max(0, squarings - 1)]
        squaring_moves = {int(rng.integers(2))} | {int(m) for m in later}
        waypoints: list[Waypoint] = []
        length = 0.0
        for move in range(MOVES):
            if length >= target and move > max(squaring_moves):
                break
            contact = None
            if move in squaring_moves:
                cell, contact = site()
            else:
                cell = cells[int(rng.integers(len(cells)))]
            if cell != here:
                for point in _path(table, free, here, cell):
                    waypoints.append(Waypoint(point[0], point[1], speed=speed))
                    length += math.dist(position, point)
                    position = point
            here = cell
            if contact is not None:
                backwards = bool(rng.random() < 0.5)
                waypoints.append(dataclasses.replace(contact, reverse=backwards, speed=speed))
                waypoints.append(Waypoint(position[0], position[1], reverse=not backwards,
                                          speed=speed))
                length += 2.0 * math.dist(position, (contact.x, contact.y))
        route = Route((start[0], start[1], heading), tuple(waypoints))
        if len(waypoints) >= 2 and route_fits(route, table) and \
                route_problem(route, table) is None:
            return route
    raise SimError(f"no random route fits the {table.width_cm:g} x {table.height_cm:g} cm "
                   "table")


# --- a world -----------------------------------------------------------------------------------

@dataclasses.dataclass
class World:
    """Everything of one simulated world that its seed fixes before the run: the table, the
    route, the line sensors, the wheels' errors and the filter's tick period."""

    family: str
    seed: int
    table: WorldMap
    map_path: Path  # the shipped table's file, or a name for a generated one
    route: Route
    line_sensors: tuple[SensorOffset, ...] = LINE_SENSORS
    wheel_errors: WheelErrors | None = None
    tick_period_ms: int | None = None  # None: the simulator's clock step
    ftmap: str | None = None  # a generated table's document

    def wheels(self, start: Pose, errors: OdometryErrors,
               rng: np.random.Generator) -> WheelOdometry:
        if self.wheel_errors is None:
            return WheelOdometry(start, errors, rng)
        # A generator of its own, so that the run's draws stay those of its seed.
        wheel_rng = np.random.default_rng([self.seed & 0xFFFFFFFF, 0x3EE1])
        return WorldWheels(start, errors, rng, self.wheel_errors, wheel_rng)

    def sense(self, table: WorldMap, x: float, y: float, heading: float) -> Readings:
        return sense(table, (x, y, heading), self.line_sensors)

    def localization(self, config: loc.LocalizationConfig) -> loc.LocalizationConfig:
        """The filter's configuration for this world: config, ticking at the world's period."""
        if self.tick_period_ms is None:
            return config
        from velmor.config import config_from_dict

        return config_from_dict({"tick_period_ms": self.tick_period_ms}, config)

    def describe(self) -> dict[str, Any]:
        """The world's draws, JSON-ready."""
        return {
            "family": self.family,
            "table": self.map_path.name,
            "start": list(self.route.start),
            "waypoints": len(self.route.waypoints),
            "squarings": sum(w.contact for w in self.route.waypoints),
            "line_sensors": [[o.forward_cm, o.strafe_cm] for o in self.line_sensors],
            "wheel_errors": (None if self.wheel_errors is None
                             else dataclasses.asdict(self.wheel_errors)),
            "tick_period_ms": self.tick_period_ms,
        }


def shipped_table(rng: np.random.Generator) -> tuple[WorldMap, Path]:
    return load_table(SHIPPED_TABLES[int(rng.integers(len(SHIPPED_TABLES)))])

