"""The simulated world's step: the robot's true pose on its table, driven along the route by
the driver's commands and moved unseen by the scenario's faults."""

from __future__ import annotations

import math
from typing import Any, Callable

import numpy as np

from velmor.filter import wrap_angle
from velmor.map import WorldMap

from . import robot
from .robot import Driver
from .route import Route


class World:
    """The true pose (x m, y m, heading rad) of a robot placed by hand in the route's start
    zone, as well as the start snap's sigmas claim, and how one step of `dt` seconds moves it."""

    def __init__(self, table: WorldMap, route: Route, faults: Any, rng: np.random.Generator,
                 dt: float, sense: Callable[..., Any] = robot.sense):
        self.table = table
        self._sense = sense
        self.faults = faults
        self.dt = dt
        self.driver = Driver(route.waypoints, dt)
        self.truth = [route.start[0] + rng.normal(0.0, robot.START_SIGMA[0]),
                      route.start[1] + rng.normal(0.0, robot.START_SIGMA[1]),
                      wrap_angle(route.start[2] + rng.normal(0.0, robot.START_SIGMA[2]))]

    def step(self, t_ms: int) -> tuple[float, float, bool]:
        """Drives one step ending at t_ms: returns the distance and rotation commanded, and
        whether a fault moved the robot besides."""
        truth = self.truth
        speed, rate = self.driver.command(*truth)
        distance, rotation = speed * self.dt, rate * self.dt
        mid = truth[2] + 0.5 * rotation
        truth[0] += distance * math.cos(mid)
        truth[1] += distance * math.sin(mid)
        truth[2] = wrap_angle(truth[2] + rotation)
        pushed = self.faults.disturb(t_ms, truth)
        return distance, rotation, pushed

    def sense(self) -> Any:
        """What the robot's sensors read at the true pose."""
        return self._sense(self.table, *self.truth)
