"""Fault scenarios: the faults real robots meet, for trying a filter the way a team would.

Each scenario is a set of hooks the run loop calls at every 10 ms step: the odometry's
systematic errors, what the wheels report for the robot's true motion, unseen motion of the
robot, which line readings reach the filter, and extra pose observations (captured now,
delivered later). Scenarios draw their randomness from a generator of their own seeded by the
run's seed, so the nominal parts of a run (route, odometry noise) stay comparable across
scenarios of one seed.

    nominal        the simulator as it is: seeded scale, turn, curvature and noise errors
    miscalibrated  one wheel reads 2 % long, the other 1 % short (which one: by seed)
    slip           bursts of wheel slip: the wheels spin and skid, the robot barely moves
    push           an opponent shoves the robot 12 cm and turns it 10 degrees; odometry sees
                   nothing, and the walls stop the shove as they stop the robot
    two_pushes     two such shoves (10-15 cm, 10 degrees), 4-6 s apart
    push_off_line  one shove where no line sensor is within 10 cm of a line, so the next line
                   crossing is the first the filter can learn of it
    camera         a pose camera (1 cm, 2 degrees) every 0.5 s, delivered 80 ms late, and no
                   line sensors
    dropouts       line sensors drop out for a while, one at a time, often
    ranges         four distance sensors at 20 Hz besides the line sensors (velmor.sim.ranges)
    ranges-opponent  the same, with an opponent robot circling 45 cm off for a third of the run,
                   crossing the distance sensors' view
    ranges-push    the push, with the distance sensors
    lidar, lidar-push, lidar-kidnap, lidar-opponent
                   a 10 Hz lidar at post height and the beacon posts (velmor.sim.lidar_scenarios)
"""

from __future__ import annotations

import dataclasses
import math
from typing import Any, Sequence

import numpy as np

from velmor import localization as loc
from velmor.filter import wrap_angle
from velmor.foundation import Pose

from . import ranges as range_sensors
from . import robot
from .errors import SimError
from .lidar_scenarios import lidar_scenarios
from .robot import BUMPERS, LINE_SENSORS, OdometryErrors, Readings

WHEEL_BASE_M = 0.2  # between the wheels' contact points


@dataclasses.dataclass
class Delivery:
    """A pose observation captured at capture_ms that reaches the robot at deliver_ms."""

    capture_ms: int
    deliver_ms: int
    observation: loc.Observation


class Scenario:
    """The nominal robot; subclasses change one thing each."""

    name = "nominal"
    description = "the simulator as it is"

    def __init__(self, seed: int, step_ms: int):
        self.rng = np.random.default_rng([seed & 0xFFFFFFFF, 0x5CE7])
        self.dt = step_ms / 1000.0
        self.table: Any = None  # the run's WorldMap, set by the run before the first step

    def pushes(self) -> list[tuple[int, int]]:
        """The intervals (ms) in which disturb() moved the robot."""
        return []

    def disturbed_from_ms(self) -> int | None:
        """When the robot's motion first went unseen or misreported (a push, a slip burst);
        None if it never did."""
        return min((start for start, _ in self.pushes()), default=None)

    def odometry_errors(self, rng: np.random.Generator, factor: float) -> OdometryErrors:
        return OdometryErrors.draw(rng, factor)

    def encoders(self, t_ms: int, distance: float, rotation: float) -> tuple[float, float]:
        """The step the wheels report for the robot's true step."""
        return distance, rotation

    def disturb(self, t_ms: int, truth: list[float]) -> bool:
        """Moves the true pose (x m, y m, heading rad) in place, unseen by the wheels; returns
        whether it did."""
        return False

    def measurements(self, t_ms: int, readings: Readings) -> list[loc.SurfaceMeasurement]:
        """The surface readings that reach the filter."""
        return robot.surface_measurements(readings)

    def deliveries(self, t_ms: int, truth: Sequence[float]) -> list[Delivery]:
        """Pose observations arriving at t_ms (after the truth of t_ms is known)."""
        return []

    def ranges(self, t_ms: int, truth: Sequence[float], table: Any) -> list[Any]:
        """Distance-sensor readings (velmor.estimator.RangeReading) taken at t_ms."""
        return []

    def beacons(self) -> Any:
        """(velmor.map.BeaconMap, side) for a robot with a lidar; None without."""
        return None

    def scans(self, t_ms: int, truth: Sequence[float]) -> list[Any]:
        """Lidar scans (velmor.filter.LidarScan) whose revolution ended by t_ms."""
        return []


class Miscalibrated(Scenario):
    name = "miscalibrated"
    description = "one wheel reads 2 % long, the other 1 % short"

    def odometry_errors(self, rng: np.random.Generator, factor: float) -> OdometryErrors:
        nominal = OdometryErrors.draw(rng, factor)  # drawn all the same, for its noise terms
        left, right = (1.02, 0.99) if self.rng.random() < 0.5 else (0.99, 1.02)
        # A differential drive's wheel scales: the mean scales the distance and the turns, the
        # difference curves a straight run.
        return dataclasses.replace(nominal, distance_scale=(left + right) / 2.0,
                                   turn_scale=(left + right) / 2.0,
                                   curvature=(right - left) / WHEEL_BASE_M)


class Slip(Scenario):
    name = "slip"
    description = "bursts of wheel slip"
    RATE_PER_S = 0.25
    BURST_S = (0.2, 0.5)

    def __init__(self, seed: int, step_ms: int):
        super().__init__(seed, step_ms)
        self.until_ms = -1
        self.spin = 1.0
        self.skid = 0.0
        self.first_burst_ms: int | None = None

    def disturbed_from_ms(self) -> int | None:
        return self.first_burst_ms

    def encoders(self, t_ms: int, distance: float, rotation: float) -> tuple[float, float]:
        if t_ms > self.until_ms and self.rng.random() < self.RATE_PER_S * self.dt:
            if self.first_burst_ms is None:
                self.first_burst_ms = t_ms
            self.until_ms = t_ms + int(1000.0 * self.rng.uniform(*self.BURST_S))
            self.spin = self.rng.uniform(1.5, 2.5)  # the wheels turn this much more than the robot
            self.skid = self.rng.normal(0.0, 0.4)  # rad of spurious turn per metre reported
        if t_ms > self.until_ms:
            return distance, rotation
        reported = distance * self.spin
        return reported, rotation + self.skid * abs(reported)


def outline_cm(table: Any, pose: Sequence[float]) -> list[tuple[float, float]]:
    """The robot's outline, as its bumpers mark it, on the table (cm)."""
    x, y = pose[0] * 100.0, pose[1] * 100.0
    return [table.sensor_field_position(x, y, pose[2], o) for o in BUMPERS]


def shove(table: Any, truth: list[float], step: Sequence[float]) -> bool:
    """Moves the true pose by one step of a push, unless that drives the robot's outline into a
    wall or off the table: the walls stop an opponent's shove as they stop the robot. Returns
    whether it moved."""
    after = [truth[0] + step[0], truth[1] + step[1], wrap_angle(truth[2] + step[2])]
    if table is not None:
        for (x0, y0), (x1, y1) in zip(outline_cm(table, truth), outline_cm(table, after)):
            if not (0.0 <= x1 <= table.width_cm and 0.0 <= y1 <= table.height_cm):
                return False
            if table.is_on_wall(x1, y1) and (table.distance_to_nearest_wall(x1, y1) <
                                             table.distance_to_nearest_wall(x0, y0)):
                return False
    truth[:] = after
    return True


class Push(Scenario):
    name = "push"
    description = "an opponent shoves the robot 12 cm and turns it 10 degrees"
    DISTANCE_M = 0.12
    TURN_RAD = math.radians(10.0)
    DURATION_MS = 200

    def __init__(self, seed: int, step_ms: int):
        super().__init__(seed, step_ms)
        self.start_ms = step_ms * int(self.rng.uniform(6000.0, 12000.0) / step_ms)
        self.shove = _Shove(self.rng, self.start_ms, step_ms, self.DISTANCE_M)

    def disturb(self, t_ms: int, truth: list[float]) -> bool:
        return self.shove.apply(self.table, t_ms, truth)

    def pushes(self) -> list[tuple[int, int]]:
        return [(self.start_ms, self.start_ms + self.DURATION_MS)]


class _Shove:
    """One push of `distance` (drawn from 10-15 cm when None) and Push.TURN_RAD over
    Push.DURATION_MS, from start_ms."""

    def __init__(self, rng: np.random.Generator, start_ms: int, step_ms: int,
                 distance: float | None = None):
        self.start_ms = start_ms
        if distance is None:
            distance = rng.uniform(0.10, 0.15)
        direction = rng.uniform(-math.pi, math.pi)
        steps = max(1, Push.DURATION_MS // step_ms)
        self.step = (distance * math.cos(direction) / steps, distance * math.sin(direction) / steps,
                     float(rng.choice((-1.0, 1.0))) * Push.TURN_RAD / steps)

    def apply(self, table: Any, t_ms: int, truth: list[float]) -> bool:
        if not self.start_ms < t_ms <= self.start_ms + Push.DURATION_MS:
            return False
        return shove(table, truth, self.step)


class TwoPushes(Scenario):
    name = "two_pushes"
    description = "two shoves of 10-15 cm and 10 degrees, 4-6 s apart"

    def __init__(self, seed: int, step_ms: int):
        super().__init__(seed, step_ms)
        first = step_ms * int(self.rng.uniform(4000.0, 7000.0) / step_ms)
        second = first + step_ms * int(self.rng.uniform(4000.0, 6000.0) / step_ms)
        self.shoves = [_Shove(self.rng, first, step_ms), _Shove(self.rng, second, step_ms)]

    def disturb(self, t_ms: int, truth: list[float]) -> bool:
        return any([s.apply(self.table, t_ms, truth) for s in self.shoves])

    def pushes(self) -> list[tuple[int, int]]:
        return [(s.start_ms, s.start_ms + Push.DURATION_MS) for s in self.shoves]


class PushOffLine(Scenario):
    name = "push_off_line"
    description = "one shove where no line sensor is near a line"
    CLEARANCE_CM = 10.0

    def __init__(self, seed: int, step_ms: int):
        super().__init__(seed, step_ms)
        self.step_ms = step_ms
        self.earliest_ms = step_ms * int(self.rng.uniform(5000.0, 10000.0) / step_ms)
        self.shove: _Shove | None = None

    def _clear(self, truth: Sequence[float]) -> bool:
        c, s = math.cos(truth[2]), math.sin(truth[2])
        for o in LINE_SENSORS:
            x = truth[0] * 100.0 + c * o.forward_cm - s * o.strafe_cm
            y = truth[1] * 100.0 + s * o.forward_cm + c * o.strafe_cm
            if self.table.distance_to_nearest_line(x, y) < self.CLEARANCE_CM:
                return False
        return True

    def disturb(self, t_ms: int, truth: list[float]) -> bool:
        if self.shove is None and t_ms >= self.earliest_ms and self._clear(truth):
            self.shove = _Shove(self.rng, t_ms - self.step_ms, self.step_ms)
        return self.shove is not None and self.shove.apply(self.table, t_ms, truth)

    def pushes(self) -> list[tuple[int, int]]:
        if self.shove is None:
            return []
        return [(self.shove.start_ms, self.shove.start_ms + Push.DURATION_MS)]


class Camera(Scenario):
    name = "camera"
    description = "a pose camera (1 cm, 2 deg) every 0.5 s, 80 ms late, no line sensors"
    PERIOD_MS = 500
    LATENCY_MS = 80
    SIGMA = (0.01, 0.01, math.radians(2.0))

    def __init__(self, seed: int, step_ms: int):
        super().__init__(seed, step_ms)
        self.pending: list[Delivery] = []

    def measurements(self, t_ms: int, readings: Readings) -> list[loc.SurfaceMeasurement]:
        return [loc.SurfaceMeasurement(loc.SurfaceKind.WALL, o, on, robot.WALL_SIGMA_CM)
                for o, on in zip(BUMPERS, readings.bumper)]

    def deliveries(self, t_ms: int, truth: Sequence[float]) -> list[Delivery]:
        if t_ms % self.PERIOD_MS == 0:
            x, y, heading = (float(truth[k]) + self.rng.normal(0.0, self.SIGMA[k]) for k in range(3))
            self.pending.append(Delivery(t_ms, t_ms + self.LATENCY_MS,
                                         loc.Observation(Pose(x, y, wrap_angle(heading)),
                                                         self.SIGMA)))
        due = [d for d in self.pending if d.deliver_ms <= t_ms]
        self.pending = [d for d in self.pending if d.deliver_ms > t_ms]
        return due


class Dropouts(Scenario):
    name = "dropouts"
    description = "line sensors drop out for a while, one at a time, often"
    RATE_PER_S = 0.5  # per sensor
    OUTAGE_S = (0.3, 1.5)

    def __init__(self, seed: int, step_ms: int):
        super().__init__(seed, step_ms)
        self.until_ms = [-1] * len(LINE_SENSORS)

    def measurements(self, t_ms: int, readings: Readings) -> list[loc.SurfaceMeasurement]:
        for k in range(len(self.until_ms)):
            if t_ms > self.until_ms[k] and self.rng.random() < self.RATE_PER_S * self.dt:
                self.until_ms[k] = t_ms + int(1000.0 * self.rng.uniform(*self.OUTAGE_S))
        return [m for k, m in enumerate(robot.surface_measurements(readings))
                if k >= len(LINE_SENSORS) or t_ms > self.until_ms[k]]


class WithRanges:
    """Four distance sensors at 20 Hz; their noise has a generator of its own, so the rest of a
    run stays as the scenario without them has it."""

    def __init__(self, seed: int, step_ms: int):
        super().__init__(seed, step_ms)  # type: ignore[call-arg]
        self.range_rng = np.random.default_rng([seed & 0xFFFFFFFF, 0xD157])

    def opponent(self, t_ms: int, truth: Sequence[float]) -> tuple[float, float] | None:
        return None

    def ranges(self, t_ms: int, truth: Sequence[float], table: Any) -> list[Any]:
        if t_ms % range_sensors.PERIOD_MS != 0:
            return []
        return range_sensors.read(table, truth, self.range_rng, self.opponent(t_ms, truth))


class Ranges(WithRanges, Scenario):
    name = "ranges"
    description = "four distance sensors at 20 Hz besides the line sensors"


class RangesOpponent(WithRanges, Scenario):
    name = "ranges-opponent"
    description = "distance sensors, and an opponent circling in their view a third of the run"
    ACTIVE_MS = (6000, 12700)
    DISTANCE_CM = 45.0
    RATE = 1.3  # rad/s about the robot

    def __init__(self, seed: int, step_ms: int):
        super().__init__(seed, step_ms)
        self.phase = self.rng.uniform(-math.pi, math.pi)

    def opponent(self, t_ms: int, truth: Sequence[float]) -> tuple[float, float] | None:
        if not self.ACTIVE_MS[0] <= t_ms < self.ACTIVE_MS[1]:
            return None
        angle = self.phase + self.RATE * t_ms / 1000.0
        return (truth[0] * 100.0 + self.DISTANCE_CM * math.cos(angle),
                truth[1] * 100.0 + self.DISTANCE_CM * math.sin(angle))


class RangesPush(WithRanges, Push):
    name = "ranges-push"
    description = "the push, with four distance sensors at 20 Hz"


class WithGyro:
    """The robot reads its wheels with a MEMS gyro beside them (velmor.sim.gyro): a typical
    part's errors, drawn from a generator of their own so the rest of the run is unchanged."""

    with_gyro = True
    TRACK_WIDTH_ERROR = 0.0  # share the wheels' track width is taken wrong by

    def gyro_errors(self, seed: int) -> Any:
        from .gyro import GyroErrors

        return GyroErrors.draw(np.random.default_rng([seed & 0xFFFFFFFF, 0x6791]))

    def odometry_errors(self, rng: np.random.Generator, factor: float) -> OdometryErrors:
        errors = super().odometry_errors(rng, factor)  # type: ignore[misc]
        if not self.TRACK_WIDTH_ERROR:
            return errors
        # A track width taken too wide makes every turn the wheels report that much too small.
        return dataclasses.replace(errors,
                                   turn_scale=errors.turn_scale / (1.0 + self.TRACK_WIDTH_ERROR))


def with_gyro(base: type, name: str, description: str, track_width_error: float = 0.0) -> type:
    """base's scenario with the gyro beside the wheels (WithGyro), called name."""
    return type(base.__name__ + "WithGyro", (WithGyro, base),
                {"name": name, "description": description,
                 "TRACK_WIDTH_ERROR": track_width_error, "__module__": base.__module__})


def gyro_scenarios(nominal: type, slip: type, push: type) -> list[type]:
    """The gyro scenarios over a registry's nominal, slip and push scenarios."""
    return [with_gyro(nominal, "gyro-nominal", "the nominal robot with a gyro beside its wheels"),
            with_gyro(slip, "gyro-slip", "bursts of wheel slip, with a gyro"),
            with_gyro(push, "gyro-push", "the push, with a gyro that feels its turn"),
            with_gyro(nominal, "gyro-trackwidth", "with a gyro, the track width taken 3 % wide",
                      0.03)]


SCENARIOS: dict[str, type[Scenario]] = {
    s.name: s for s in (Scenario, Miscalibrated, Slip, Push, Camera, Dropouts, TwoPushes,
                        PushOffLine, Ranges, RangesOpponent, RangesPush,
                        *gyro_scenarios(Scenario, Slip, Push))
}


SCENARIOS.update(lidar_scenarios(Scenario, Push))


def scenario(name: str | None, seed: int, step_ms: int) -> Scenario:
    """The scenario called name (None: nominal) for a run with this seed and clock step."""
    kind = SCENARIOS.get(name or "nominal")
    if kind is None:
        raise SimError(f"unknown scenario {name!r}: choose one of {', '.join(SCENARIOS)}")
    return kind(seed, step_ms)

