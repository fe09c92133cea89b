"""Routes: the waypoints the simulated robot drives, read from JSON or made for a table."""

from __future__ import annotations

import dataclasses
import json
import math
import os
from pathlib import Path
from typing import Any

import numpy as np

from velmor.map import WorldMap

from .errors import SimError

DEFAULT_ROUTE = Path(__file__).with_name("route.json")
MAX_SPEED = 2.0  # m/s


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


def _number(value: Any) -> float:
    # json gives bools as ints: true is no coordinate.
    if isinstance(value, bool):
        raise TypeError(f"expected a number, not {value!r}")
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"expected a finite number, not {value!r}")
    return number


def _waypoint(item: Any, where: str) -> Waypoint:
    if isinstance(item, dict):
        unknown = set(item) - {"x", "y", "reverse", "contact", "speed"}
        if unknown or "x" not in item or "y" not in item:
            raise SimError(f"{where}: a waypoint object needs x and y and may have reverse, "
                           f"contact, speed; got keys {sorted(item)}")
        speed = None if item.get("speed") is None else _number(item["speed"])
        if speed is not None and not 0.0 < speed <= MAX_SPEED:
            raise SimError(f"{where}: speed must lie in (0, {MAX_SPEED:g}] m/s, not {speed}")
        return Waypoint(_number(item["x"]), _number(item["y"]), bool(item.get("reverse", False)),
                        bool(item.get("contact", False)), speed)
    if isinstance(item, (list, tuple)) and len(item) == 2:
        return Waypoint(_number(item[0]), _number(item[1]))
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
            start = (_number(start_item["x"]), _number(start_item["y"]),
                     math.radians(_number(start_item.get("heading_deg", 0.0))))
        else:
            x, y, *rest = start_item
            start = (_number(x), _number(y), math.radians(_number(rest[0])) if rest else 0.0)
    except (TypeError, ValueError, KeyError) as error:
        raise SimError(f"{where}: bad start or waypoint ({error})") from None
    return Route(start, tuple(waypoints))


def load_route(path: str | os.PathLike[str]) -> Route:
    try:
        with open(path, encoding="utf-8") as stream:
            data = json.load(stream)
    except OSError as error:
        raise SimError(f"cannot read route {path}: {error.strerror}") from None
    except (json.JSONDecodeError, UnicodeDecodeError) as error:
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


def choose_route(path: str | os.PathLike[str] | None, table: WorldMap, map_name: str) -> Route:
    """The route from path, which must fit the table; else the shipped one, or a sweep of
    tables it does not fit."""
    if path is not None:
        route = load_route(path)
        if not route_fits(route, table):
            raise SimError(f"route {path} leaves the {table.width_cm:g} x "
                           f"{table.height_cm:g} cm table of {map_name}")
        return route
    route = load_route(DEFAULT_ROUTE)
    return route if route_fits(route, table) else sweep_route(table)
