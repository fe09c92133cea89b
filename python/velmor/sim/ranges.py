"""Simulated distance (time-of-flight) sensors: four on the robot's sides, read at 20 Hz, and
an opponent robot that can stand in their view.

A sensor measures the nearest wall face point inside its cone (velmor.map's
nearest_wall_in_cone with to_face on the true pose: a real sensor sees the wall's face, not its
centre line) or the opponent's near side, whichever is nearer, with Gaussian noise of
SIGMA_CM + SIGMA_SHARE * distance; nothing within MAX_RANGE_CM is no echo. The readings carry
the same model the filter is told.
"""

from __future__ import annotations

import dataclasses
import math
from typing import Sequence

import numpy as np

from velmor.estimator import RangeReading
from velmor.map import WorldMap

PERIOD_MS = 50  # 20 Hz
HALF_ANGLE_RAD = math.radians(12.5)
MAX_RANGE_CM = 300.0
SIGMA_CM = 1.0
SIGMA_SHARE = 0.02
OPPONENT_RADIUS_CM = 12.0


@dataclasses.dataclass(frozen=True)
class Mount:
    forward_cm: float
    strafe_cm: float
    direction_rad: float


# Front, back, left and right, at the robot's edges.
SENSORS = (Mount(11.0, 0.0, 0.0), Mount(-11.0, 0.0, math.pi),
           Mount(0.0, 9.0, math.pi / 2), Mount(0.0, -9.0, -math.pi / 2))


def _opponent_distance(x: float, y: float, direction: float, opponent: Sequence[float]) -> float:
    """How far the opponent's near side lies inside the cone from (x, y), cm; inf outside."""
    dx, dy = opponent[0] - x, opponent[1] - y
    centre = math.hypot(dx, dy)
    if centre <= OPPONENT_RADIUS_CM:
        return 0.0
    off = abs(math.atan2(math.sin(math.atan2(dy, dx) - direction),
                         math.cos(math.atan2(dy, dx) - direction)))
    if off > HALF_ANGLE_RAD + math.asin(OPPONENT_RADIUS_CM / centre):
        return math.inf
    return centre - OPPONENT_RADIUS_CM


def read(table: WorldMap, truth: Sequence[float], rng: np.random.Generator,
         opponent: Sequence[float] | None = None) -> list[RangeReading]:
    """The four sensors' readings on the true pose (x, y m, heading rad); the opponent's centre
    in cm when it is on the table."""
    x_cm, y_cm, heading = truth[0] * 100.0, truth[1] * 100.0, truth[2]
    c, s = math.cos(heading), math.sin(heading)
    readings = []
    for mount in SENSORS:
        sx = x_cm + c * mount.forward_cm - s * mount.strafe_cm
        sy = y_cm + s * mount.forward_cm + c * mount.strafe_cm
        direction = heading + mount.direction_rad
        hit = table.nearest_wall_in_cone(sx, sy, direction, HALF_ANGLE_RAD, MAX_RANGE_CM,
                                         to_face=True)
        distance = hit.distance if hit is not None else math.inf
        if opponent is not None:
            distance = min(distance, _opponent_distance(sx, sy, direction, opponent))
        reading = RangeReading(sensor=(mount.forward_cm, mount.strafe_cm),
                               direction_rad=mount.direction_rad, half_angle_rad=HALF_ANGLE_RAD,
                               sigma_cm=SIGMA_CM, sigma_share=SIGMA_SHARE,
                               max_range_cm=MAX_RANGE_CM)
        measured = distance + rng.normal(0.0, SIGMA_CM + SIGMA_SHARE * min(distance, MAX_RANGE_CM))
        if distance > MAX_RANGE_CM or measured > MAX_RANGE_CM:
            reading.echo = False
        else:
            reading.distance_cm = max(0.0, measured)
        readings.append(reading)
    return readings
