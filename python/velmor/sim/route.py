"""Routes: the waypoints the simulated robot drives, read from JSON or made for a table."""

from __future__ import annotations

import dataclasses
import math
import os
from collections import deque
from pathlib import Path
from typing import Any

import numpy as np

from velmor.config import read_json
from velmor.map import WorldMap

from .errors import SimError

DEFAULT_ROUTE = Path(__file__).with_name("route.json")
MAX_SPEED = 2.0  # m/s
# The robot's body from its centre, cm: its side bumpers stand 7 cm out, and turning in place
# sweeps its corners (11 cm ahead, 7 cm aside) round a circle of 13 cm. Measured from a wall's
# centre line, so with room for half a wall's width.
SIDE_CLEARANCE_CM = 9.0
TURN_CLEARANCE_CM = 14.0
CONTACT_REACH_CM = 13.0  # a contact leg ends where its bumpers meet the first wall
STEP_CM = 1.0  # legs are checked point by point this far apart
GRID_CM = 5.0  # cells of the planner for tables the other routes do not fit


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


def _number(value: Any, where: str) -> float:
    # json gives bools as ints: true is no coordinate.
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise SimError(f"{where}: expected a number, not {value!r}")
    try:
        number = float(value)
    except OverflowError:
        number = math.inf
    if not math.isfinite(number):
        raise SimError(f"{where}: expected a finite number, not {value!r}")
    return number


def _flag(value: Any, where: str) -> bool:
    if not isinstance(value, bool):
        raise SimError(f"{where}: expected true or false, not {value!r}")
    return value


def _waypoint(item: Any, where: str) -> Waypoint:
    if isinstance(item, dict):
        unknown = set(item) - {"x", "y", "reverse", "contact", "speed"}
        if unknown or "x" not in item or "y" not in item:
            raise SimError(f"{where}: a waypoint object needs x and y and may have reverse, "
                           f"contact, speed; got keys {sorted(item)}")
        speed = None if item.get("speed") is None else _number(item["speed"], f"{where}.speed")
        if speed is not None and not 0.0 < speed <= MAX_SPEED:
            raise SimError(f"{where}: speed must lie in (0, {MAX_SPEED:g}] m/s, not {speed}")
        return Waypoint(_number(item["x"], f"{where}.x"), _number(item["y"], f"{where}.y"),
                        _flag(item.get("reverse", False), f"{where}.reverse"),
                        _flag(item.get("contact", False), f"{where}.contact"), speed)
    if isinstance(item, (list, tuple)) and len(item) == 2:
        return Waypoint(_number(item[0], f"{where}[0]"), _number(item[1], f"{where}[1]"))
    raise SimError(f"{where}: a waypoint is [x_m, y_m] or an object with x and y, not {item!r}")


def _start(item: Any, where: str) -> tuple[float, float, float]:
    if isinstance(item, dict):
        unknown = set(item) - {"x", "y", "heading_deg"}
        if unknown or "x" not in item or "y" not in item:
            raise SimError(f"{where}: a start object needs x and y and may have heading_deg; "
                           f"got keys {sorted(item)}")
        heading = item.get("heading_deg", 0.0)
        return (_number(item["x"], f"{where}.x"), _number(item["y"], f"{where}.y"),
                math.radians(_number(heading, f"{where}.heading_deg")))
    if isinstance(item, (list, tuple)) and len(item) in (2, 3):
        heading = _number(item[2], f"{where}[2]") if len(item) == 3 else 0.0
        return (_number(item[0], f"{where}[0]"), _number(item[1], f"{where}[1]"),
                math.radians(heading))
    raise SimError(f"{where}: a start is [x_m, y_m, heading_deg], [x_m, y_m] or an object with "
                   f"x, y and heading_deg, not {item!r}")


def parse_route(data: Any, where: str = "route") -> Route:
    """A route from its JSON form: a list of waypoints, or {"start": ..., "waypoints": [...]}.

    Without a start, the robot starts on the first waypoint facing the second one. Raises
    SimError naming the field for anything else: unknown keys in a waypoint or the start, a wrong
    type (a coordinate
    must be a finite number, reverse and contact true or false), too few waypoints.
    """
    start_item = None
    if isinstance(data, dict):
        # Other keys, such as the "table" a route was drawn for, are notes.
        start_item = data.get("start")
        data = data.get("waypoints")
    if not isinstance(data, list) or not data:
        raise SimError(f"{where}: expected a non-empty list of waypoints")
    waypoints = [_waypoint(item, f"{where}[{i}]") for i, item in enumerate(data)]
    if start_item is not None:
        return Route(_start(start_item, f"{where}.start"), tuple(waypoints))
    first = waypoints.pop(0)
    if not waypoints:
        raise SimError(f"{where}: a route without a start needs two waypoints or more")
    heading = math.atan2(waypoints[0].y - first.y, waypoints[0].x - first.x)
    return Route((first.x, first.y, heading), tuple(waypoints))


def load_route(path: str | os.PathLike[str]) -> Route:
    """The route in a JSON file (see parse_route). Raises SimError naming the file, and the
    field where one is at fault, for a file that cannot be read, is not JSON or is no
    route."""
    return parse_route(read_json(path, SimError, "route"), str(path))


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


def _leg_points(a: tuple[float, float], b: tuple[float, float]) -> np.ndarray:
    """Points along the leg from a to b (metres in, cm out), STEP_CM apart, both ends included."""
    a_cm, b_cm = np.array(a) * 100.0, np.array(b) * 100.0
    count = max(2, int(math.ceil(float(np.hypot(*(b_cm - a_cm))) / STEP_CM)) + 1)
    return np.linspace(a_cm, b_cm, count)


def route_problem(route: Route, table: WorldMap) -> str | None:
    """Why the robot cannot drive route on table without going through a wall, or None.

    A leg must keep the robot's sides off every wall; a contact leg may end early, where its
    bumpers meet the first wall in its way."""
    clearance = table.distance_to_nearest_wall
    position = route.start[:2]
    for i, w in enumerate(route.waypoints):
        end = (w.x, w.y)
        for x, y in _leg_points(position, end):
            distance = clearance(float(x), float(y))
            if w.contact and distance < CONTACT_REACH_CM:
                break  # the bumpers touch here: the leg, and the next one's start, end here
            if distance < SIDE_CLEARANCE_CM:
                return (f"waypoint {i} ({w.x:g}, {w.y:g} m) is reached through a wall: the "
                        f"leg passes {distance:.1f} cm from one at ({x / 100:.2f}, "
                        f"{y / 100:.2f} m)")
            end = (x / 100.0, y / 100.0)
        position = end
    return None


def planned_route(table: WorldMap) -> Route:
    """A route through the free space of a table crowded with walls: from the free spot nearest
    its lower left corner to the farthest free spots in turn, along the shortest paths of a grid,
    each straightened to as few legs as keep clear of the walls. Raises SimError when the table
    has no room to drive."""
    columns = int(table.width_cm // GRID_CM)
    rows = int(table.height_cm // GRID_CM)
    centres = [((c + 0.5) * GRID_CM, (r + 0.5) * GRID_CM) for r in range(rows)
               for c in range(columns)]
    free = np.array([table.distance_to_nearest_wall(x, y) >= TURN_CLEARANCE_CM
                     for x, y in centres]).reshape(rows, columns)
    if not free.any():
        raise SimError(f"the {table.width_cm:g} x {table.height_cm:g} cm table has no room "
                       "for the robot to drive between its walls")


    def centre(cell: tuple[int, int]) -> tuple[float, float]:
        return ((cell[1] + 0.5) * GRID_CM / 100.0, (cell[0] + 0.5) * GRID_CM / 100.0)

    def clear(a: tuple[float, float], b: tuple[float, float]) -> bool:
        return all(table.distance_to_nearest_wall(float(x), float(y)) >= SIDE_CLEARANCE_CM
                   for x, y in _leg_points(a, b))

    # The widest stretch of free space, entered at its cell nearest the lower left corner.
    unreached = {(int(r), int(c)) for r, c in zip(*np.nonzero(free))}
    cells: list[tuple[int, int]] = []
    while unreached:
        part = list(free_cells_from(free, min(unreached)))
        unreached.difference_update(part)
        if len(part) > len(cells):
            cells = part
    start = min(cells, key=lambda cell: (cell[0] ** 2 + cell[1] ** 2, cell))
    points = [centre(start)]
    here = start
    for _ in range(4):  # four long crossings of the free space
        came = free_cells_from(free, here)
        goal = max(came, key=lambda cell: (abs(cell[0] - here[0]) + abs(cell[1] - here[1]),
                                           cell))
        if goal == here:
            break
        path = []
        cell: tuple[int, int] | None = goal
        while cell is not None:
            path.append(centre(cell))
            cell = came[cell]
        path.reverse()
        k = 0
        while k < len(path) - 1:  # the farthest point still in sight, leg by leg
            far = len(path) - 1
            while far > k + 1 and not clear(path[k], path[far]):
                far -= 1
            points.append(path[far])
            k = far
        here = goal
    if len(points) < 2:
        raise SimError(f"the {table.width_cm:g} x {table.height_cm:g} cm table has no room "
                       "for the robot to drive between its walls")
    heading = math.atan2(points[1][1] - points[0][1], points[1][0] - points[0][0])
    return Route((points[0][0], points[0][1], heading),
                 tuple(Waypoint(x, y) for x, y in points[1:]))


def choose_route(path: str | os.PathLike[str] | None, table: WorldMap, map_name: str) -> Route:
    """The route from path, which must fit the table and keep off its walls; else the shipped
    one, a sweep of tables it does not suit, or a route planned between the walls."""
    if path is not None:
        route = load_route(path)
        if not route_fits(route, table):
            raise SimError(f"route {path} leaves the {table.width_cm:g} x "
                           f"{table.height_cm:g} cm table of {map_name}")
        problem = route_problem(route, table)
        if problem:
            raise SimError(f"route {path} on {map_name}: {problem}")
        return route
    route = load_route(DEFAULT_ROUTE)
    if route_fits(route, table) and route_problem(route, table) is None:
        return route
    route = sweep_route(table)
    return route if route_problem(route, table) is None else planned_route(table)


def free_cells_from(free: np.ndarray, origin: tuple[int, int]
                    ) -> dict[tuple[int, int], tuple[int, int] | None]:
    """Every free cell reachable from `origin` by steps along the grid's rows and columns,
    each with the cell it was first reached from (None for the origin): a breadth-first search."""
    came: dict[tuple[int, int], tuple[int, int] | None] = {origin: None}
    queue = deque([origin])
    rows, columns = free.shape
    while queue:
        r, c = queue.popleft()
        for dr, dc in ((1, 0), (-1, 0), (0, 1), (0, -1)):
            n = (r + dr, c + dc)
            if 0 <= n[0] < rows and 0 <= n[1] < columns and free[n] and n not in came:
                came[n] = (r, c)
                queue.append(n)
    return came
