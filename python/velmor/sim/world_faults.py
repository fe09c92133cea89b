"""The fault scenarios in a drawn world (velmor.sim.families): the same faults as
velmor.sim.scenarios, read through the world's line sensors, with their sizes drawn from wide
ranges instead of fixed:

    miscalibrated  each wheel 0.5-3 % off, one long and one short
    slip           bursts of 1.1-3x wheel spin, 0.1-1 s long, every 2-8 s: regular or at random
    push           a shove of 5-25 cm and 0-30 degrees in any direction at a random time, with
                   the wheels still turning or stopped; two_pushes and push_off_line the same
    camera         the pose camera 0-250 ms late

Every other scenario is as velmor.sim.scenarios has it, with the world's sensors.
"""

from __future__ import annotations

import dataclasses
import math
from typing import Any, Sequence

import numpy as np

from velmor import localization as loc

from . import scenarios
from .errors import SimError
from .lidar_scenarios import lidar_scenarios
from .robot import OdometryErrors, Readings
from .scenarios import WHEEL_BASE_M, Scenario, WithRanges, shove
from .worlds import World, surface_measurements

PUSH_DISTANCE_M = (0.05, 0.25)
PUSH_TURN_RAD = (0.0, math.radians(30.0))
PUSH_START_S = (4.0, 14.0)
CAMERA_LATENCY_MS = (0, 250)


class WorldSensors:
    """Surface readings through the world's line sensors (set by scenario())."""

    line_sensors: tuple[Any, ...] = ()

    def measurements(self, t_ms: int, readings: Readings) -> list[loc.SurfaceMeasurement]:
        return surface_measurements(readings, self.line_sensors)


class Nominal(WorldSensors, Scenario):
    pass


class Miscalibrated(WorldSensors, Scenario):
    name = "miscalibrated"
    description = "each wheel 0.5-3 % off, one long and one short"

    def odometry_errors(self, rng: np.random.Generator, factor: float) -> OdometryErrors:
        nominal = OdometryErrors.draw(rng, factor)
        long, short = 1.0 + self.rng.uniform(0.005, 0.03), 1.0 - self.rng.uniform(0.005, 0.03)
        left, right = (long, short) if self.rng.random() < 0.5 else (short, long)
        return dataclasses.replace(nominal, distance_scale=(left + right) / 2.0,
                                   turn_scale=(left + right) / 2.0,
                                   curvature=(right - left) / WHEEL_BASE_M)


class Slip(WorldSensors, Scenario):
    name = "slip"
    description = "bursts of wheel slip of random gain, length and period"

    def __init__(self, seed: int, step_ms: int):
        super().__init__(seed, step_ms)
        self.period_s = float(self.rng.uniform(2.0, 8.0))
        self.regular = bool(self.rng.random() < 0.5)  # like clockwork, or at random times
        low = float(self.rng.uniform(0.1, 0.5))
        self.burst_s = (low, low + float(self.rng.uniform(0.0, 0.5)))
        low = float(self.rng.uniform(1.1, 2.0))
        self.gain = (low, low + float(self.rng.uniform(0.0, 1.0)))
        self.skid_sigma = float(self.rng.uniform(0.0, 0.6))  # rad per metre reported
        self.next_ms = int(1000.0 * self.rng.uniform(0.5, self.period_s))
        self.until_ms = -1
        self.spin = 1.0
        self.skid = 0.0
        self.first_burst_ms: int | None = None

    def disturbed_from_ms(self) -> int | None:
        return self.first_burst_ms

    def _starts(self, t_ms: int) -> bool:
        if t_ms <= self.until_ms:
            return False
        if self.regular:
            if t_ms < self.next_ms:
                return False
            self.next_ms += int(1000.0 * self.period_s)
            return True
        return bool(self.rng.random() < self.dt / self.period_s)

    def encoders(self, t_ms: int, distance: float, rotation: float) -> tuple[float, float]:
        if self._starts(t_ms):
            if self.first_burst_ms is None:
                self.first_burst_ms = t_ms
            self.until_ms = t_ms + int(1000.0 * self.rng.uniform(*self.burst_s))
            self.spin = self.rng.uniform(*self.gain)
            self.skid = self.rng.normal(0.0, self.skid_sigma) if self.skid_sigma else 0.0
        if t_ms > self.until_ms:
            return distance, rotation
        reported = distance * self.spin
        return reported, rotation + self.skid * abs(reported)


@dataclasses.dataclass
class Shove:
    """One push of DURATION_MS from start_ms; with stopped, the robot's wheels stand still
    while it lasts (it was shoved while braking or waiting), else they keep turning."""

    start_ms: int
    step: tuple[float, float, float]
    stopped: bool

    DURATION_MS = 200

    @classmethod
    def draw(cls, rng: np.random.Generator, start_ms: int, step_ms: int) -> "Shove":
        distance = float(rng.uniform(*PUSH_DISTANCE_M))
        direction = float(rng.uniform(-math.pi, math.pi))
        turn = float(rng.choice((-1.0, 1.0))) * float(rng.uniform(*PUSH_TURN_RAD))
        steps = max(1, cls.DURATION_MS // step_ms)
        return cls(start_ms, (distance * math.cos(direction) / steps,
                              distance * math.sin(direction) / steps, turn / steps),
                   bool(rng.random() < 0.5))

    def active(self, t_ms: int) -> bool:
        return self.start_ms < t_ms <= self.start_ms + self.DURATION_MS


class Pushed(WorldSensors, Scenario):
    """The shoves of a scenario, with wheels that stop for them or keep turning."""

    DURATION_MS = Shove.DURATION_MS

    def __init__(self, seed: int, step_ms: int):
        super().__init__(seed, step_ms)
        self.step_ms = step_ms
        self.shoves: list[Shove] = []
        self._before: list[float] | None = None  # the true pose before this step's motion

    def _start(self, low_s: float, high_s: float) -> int:
        return self.step_ms * int(self.rng.uniform(1000.0 * low_s, 1000.0 * high_s) / self.step_ms)

    def disturb(self, t_ms: int, truth: list[float]) -> bool:
        moved = False
        for s in self.shoves:
            if not s.active(t_ms):
                continue
            if s.stopped and self._before is not None:
                truth[:] = self._before
                moved = True
            moved = shove(self.table, truth, s.step) or moved
        self._before = list(truth)
        return moved

    def encoders(self, t_ms: int, distance: float, rotation: float) -> tuple[float, float]:
        if any(s.stopped and s.active(t_ms) for s in self.shoves):
            return 0.0, 0.0
        return distance, rotation

    def pushes(self) -> list[tuple[int, int]]:
        return [(s.start_ms, s.start_ms + self.DURATION_MS) for s in self.shoves]


class Push(Pushed):
    name = "push"
    description = "a shove of 5-25 cm and 0-30 degrees, any way, at a random time"

    def __init__(self, seed: int, step_ms: int):
        super().__init__(seed, step_ms)
        self.start_ms = self._start(*PUSH_START_S)
        self.shoves = [Shove.draw(self.rng, self.start_ms, step_ms)]


class TwoPushes(Pushed):
    name = "two_pushes"
    description = "two such shoves, 4-6 s apart"

    def __init__(self, seed: int, step_ms: int):
        super().__init__(seed, step_ms)
        first = self._start(3.0, 7.0)
        second = first + self._start(4.0, 6.0)
        self.shoves = [Shove.draw(self.rng, first, step_ms), Shove.draw(self.rng, second, step_ms)]


class PushOffLine(Pushed):
    name = "push_off_line"
    description = "one such shove where no line sensor is near a line"

    def __init__(self, seed: int, step_ms: int):
        super().__init__(seed, step_ms)
        self.earliest_ms = self._start(4.0, 10.0)

    def _clear(self, truth: Sequence[float]) -> bool:
        x, y = truth[0] * 100.0, truth[1] * 100.0
        return all(self.table.distance_to_nearest_line(*self.table.sensor_field_position(
            x, y, truth[2], o)) >= scenarios.PushOffLine.CLEARANCE_CM for o in self.line_sensors)

    def disturb(self, t_ms: int, truth: list[float]) -> bool:
        if not self.shoves and t_ms >= self.earliest_ms and self._clear(truth):
            self.shoves = [Shove.draw(self.rng, t_ms - self.step_ms, self.step_ms)]
        return super().disturb(t_ms, truth)


class Camera(scenarios.Camera):
    description = "a pose camera (1 cm, 2 deg) every 0.5 s, 0-250 ms late, no line sensors"

    def __init__(self, seed: int, step_ms: int):
        super().__init__(seed, step_ms)
        low, high = CAMERA_LATENCY_MS
        self.LATENCY_MS = step_ms * int(round(self.rng.uniform(low, high) / step_ms))


class Dropouts(WorldSensors, Scenario):
    name = "dropouts"
    description = "line sensors drop out for a while, one at a time, often"

    def __init__(self, seed: int, step_ms: int):
        super().__init__(seed, step_ms)
        self.until_ms: list[int] = []

    def measurements(self, t_ms: int, readings: Readings) -> list[loc.SurfaceMeasurement]:
        if not self.until_ms:
            self.until_ms = [-1] * len(self.line_sensors)
        rate, outage = scenarios.Dropouts.RATE_PER_S, scenarios.Dropouts.OUTAGE_S
        for k in range(len(self.until_ms)):
            if t_ms > self.until_ms[k] and self.rng.random() < rate * self.dt:
                self.until_ms[k] = t_ms + int(1000.0 * self.rng.uniform(*outage))
        lines = len(self.line_sensors)
        return [m for k, m in enumerate(super().measurements(t_ms, readings))
                if k >= lines or t_ms > self.until_ms[k]]


class Ranges(WorldSensors, scenarios.Ranges):
    pass


class RangesOpponent(WorldSensors, scenarios.RangesOpponent):
    pass


class RangesPush(WithRanges, Push):
    name = "ranges-push"
    description = "the push, with four distance sensors at 20 Hz"


WORLD_SCENARIOS: dict[str, type[Scenario]] = {
    "nominal": Nominal, "miscalibrated": Miscalibrated, "slip": Slip, "push": Push,
    "camera": Camera, "dropouts": Dropouts, "two_pushes": TwoPushes,
    "push_off_line": PushOffLine, "ranges": Ranges, "ranges-opponent": RangesOpponent,
    "ranges-push": RangesPush,
    **{s.name: s for s in scenarios.gyro_scenarios(Nominal, Slip, Push)},
}


WORLD_SCENARIOS.update(lidar_scenarios(Nominal, Push))


def scenario(name: str | None, seed: int, step_ms: int, world: World) -> Scenario:
    """The scenario called name (None: nominal) in world, for a run with this seed and clock
    step."""
    kind = WORLD_SCENARIOS.get(name or "nominal")
    if kind is None:
        raise SimError(f"unknown scenario {name!r}: choose one of {', '.join(WORLD_SCENARIOS)}")
    faults = kind(seed, step_ms)
    faults.line_sensors = world.line_sensors  # type: ignore[attr-defined]
    return faults

