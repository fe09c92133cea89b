"""The simulated gyro: a MEMS yaw gyro's noise, bias drift, scale error and saturation at high
turn rates, and the wheels read together with it through velmor.hal.GyroOdometry."""

from __future__ import annotations

import dataclasses
import math
from typing import Any, Sequence

import numpy as np

from velmor.filter import wrap_angle
from velmor.foundation import Pose
from velmor.hal import (GyroCalibration, GyroCounters, GyroKind, GyroOdometry, GyroOptions,
                        GyroStep, ManualGyro, ManualOdometry)

# A common table robot's part: +-250 degrees per second. The simulated driver turns at 4 rad/s,
# just under it; a shove on top of a turn goes past.
FULL_SCALE_RAD_S = math.radians(250.0)
# How the combined odometry judges the simulated robot's wheels: a world's wheels read up to
# 4 mm of noise per sqrt(metre) each over a 0.2 m track (0.03 rad per sqrt(m) of turn), and a
# reversal through a gear's play reads as a turn of up to 7 mrad that the gyro never feels.
# Judged by the library's defaults (0.002 rad per sqrt(m), a 0.1 mrad floor), every reversal
# and every few steps of plain driving would read as a slip.
WHEEL_TURN_NOISE = 0.03
TURN_SIGMA_FLOOR = 0.001


@dataclasses.dataclass(frozen=True)
class GyroErrors:
    """What a simulated gyro gets wrong."""

    scale: float = 1.0  # reported / true rotation
    bias_rad_s: float = 0.0  # at start
    bias_walk: float = 0.0  # rad/s per sqrt(s): the bias's random walk
    noise_density: float = 1e-4  # rad per sqrt(s): angle random walk
    full_scale_rad_s: float = FULL_SCALE_RAD_S  # reported rates are clipped here, and flagged
    kind: GyroKind = GyroKind.HEADING

    @classmethod
    def draw(cls, rng: np.random.Generator, factor: float = 1.0,
             kind: GyroKind = GyroKind.HEADING) -> "GyroErrors":
        """A typical MEMS gyro's errors, all multiplied by factor: its scale trimmed by a few
        spins on the table, its bias left for the standstill to find."""
        def signed(low: float, high: float) -> float:
            return float(rng.choice((-1.0, 1.0)) * rng.uniform(low, high)) * factor

        return cls(scale=1.0 + signed(0.001, 0.005), bias_rad_s=signed(0.002, 0.01),
                   bias_walk=2e-4 * factor, noise_density=1e-4 * factor, kind=kind)


class SimGyro:
    """A gyro on the simulated robot. Its randomness comes from a generator of its own, seeded
    from the run's seed, so adding it changes nothing else in a run."""

    def __init__(self, errors: GyroErrors, seed: int, time_s: float = 0.0):
        self.errors = errors
        self._rng = np.random.default_rng([seed & 0xFFFFFFFF, 0x6790])
        self.time_s = time_s
        self.bias = errors.bias_rad_s
        self.heading = 0.0  # what a HEADING gyro has integrated
        self.rate = 0.0  # what a RATE gyro last reported
        self.saturated = False

    def advance(self, rotation: float, dt: float) -> None:
        """The robot truly turned by rotation (rad) over dt seconds."""
        e = self.errors
        self.bias += e.bias_walk * math.sqrt(dt) * float(self._rng.normal())
        rate = e.scale * rotation / dt + self.bias
        rate += e.noise_density / math.sqrt(dt) * float(self._rng.normal())
        self.saturated = abs(rate) > e.full_scale_rad_s
        rate = max(-e.full_scale_rad_s, min(e.full_scale_rad_s, rate))
        self.rate = rate
        self.heading = wrap_angle(self.heading + rate * dt)
        self.time_s += dt

    def sample(self) -> tuple[float, float, bool]:
        """(time s, value, saturated) as the sensor reports it."""
        value = self.heading if self.errors.kind == GyroKind.HEADING else self.rate
        return self.time_s, value, self.saturated


class GyroWheels:
    """Wheels (a WheelOdometry or CalibratedWheels) read together with a SimGyro through
    velmor.hal.GyroOdometry. The gyro feels the true turn, read from the run's true pose:
    shoves and all, and none of the wheels' slips."""

    def __init__(self, wheels: Any, gyro: SimGyro, truth: Sequence[float], dt: float,
                 calibration: GyroCalibration | None = None,
                 options: GyroOptions | None = None):
        self.wheels = wheels
        self.errors = wheels.errors
        self.gyro = gyro
        self._truth = truth
        self._heading = float(truth[2])
        self._dt = dt
        self._raw = ManualOdometry(wheels.pose())
        self._samples = ManualGyro(gyro.errors.kind)
        self._samples.set_sample(*gyro.sample())
        self.odometry = GyroOdometry(self._raw, self._samples,
                                     calibration or GyroCalibration(),
                                     options or GyroOptions(wheel_turn_noise=WHEEL_TURN_NOISE,
                                                            turn_sigma_floor=TURN_SIGMA_FLOOR))
        self._pose, self.step = self.odometry.read()
        self.steps: list[GyroStep] = [self.step]
        self._since_tick = 0  # index in steps of the first step the next tick takes

    @property
    def counters(self) -> GyroCounters:
        return self.odometry.counters

    def pose(self) -> Pose:
        return self._pose

    def reading(self) -> tuple[float, float, float]:
        return self._pose.x, self._pose.y, self._pose.heading

    def advance(self, distance: float, rotation: float) -> None:
        self.wheels.advance(distance, rotation)
        heading = float(self._truth[2])
        self.gyro.advance(wrap_angle(heading - self._heading), self._dt)
        self._heading = heading
        self._raw.set_pose(self.wheels.pose())
        self._samples.set_sample(*self.gyro.sample())
        self._pose, self.step = self.odometry.read()
        self.steps.append(self.step)

    def tick_step(self) -> GyroStep:
        """The record a tick taking every step since the previous tick's carries: one whose
        heading was the wheels' if any was, else the one that disagreed most, so that a slip
        between ticks still widens the tick's step."""
        taken = self.steps[self._since_tick:] or self.steps[-1:]
        self._since_tick = len(self.steps)
        fallbacks = [s for s in taken if not s.fused]
        if fallbacks:
            return fallbacks[-1]
        return max(reversed(taken), key=lambda s: abs(s.disagreement))
