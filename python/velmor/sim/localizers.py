"""The localizers a run drives: the filter unit in lock step with the simulated clock, or the
live threaded service (the localization service or the estimator) paced by the wall clock, and
the flight recorder or live server that watches them."""

from __future__ import annotations

import os
import time
from typing import Any, Protocol, Sequence

import numpy as np

from velmor import localization as loc
from velmor.filter import EstimatorOptions, OdometryTracker, ParticleFilter
from velmor.foundation import Pose
from velmor.map import WorldMap

from .errors import SimError
from .robot import PolledOdometry, WheelOdometry

# Real-time pacing beside the live service.
TICK_WAIT_S = 0.1
TICK_SETTLE_S = 0.002  # a tick pass takes microseconds once it has its reading


class Localizer(Protocol):
    @property
    def ticks(self) -> int: ...

    def advance(self, distance: float, rotation: float) -> None: ...
    def reading(self) -> tuple[float, float, float]: ...
    def after_step(self, t_ms: int) -> None: ...
    def observe(self, observation: loc.Observation, capture_ms: int | None = None,
                ranges: Sequence[Any] = (), scan: Any = None) -> None: ...
    def set_beacons(self, beacons: Any, side: str) -> None: ...
    def estimate(self) -> Pose: ...
    def covariance(self) -> np.ndarray | None: ...
    def detections(self) -> int: ...
    def particle_count(self) -> int | None: ...
    def positions(self) -> np.ndarray | None: ...
    def close(self) -> None: ...


class LockstepLocalizer:
    """The filter unit driven by the service's rules in simulated time: a tick reads the
    odometry every tick period, and an observation re-anchors on a fresh reading. Without
    options it is the localization service's filter (EstimatorOptions.specified())."""

    def __init__(self, config: loc.LocalizationConfig, table: WorldMap, wheels: WheelOdometry,
                 options: Any = None):
        self.filter = ParticleFilter(config, table,
                                     options if options is not None
                                     else EstimatorOptions.specified())
        self.tracker = OdometryTracker()
        # The estimator runs on the simulated clock, so that late observations can be placed.
        self.timed = options is not None
        self.wheels = wheels
        self.period_ms = config.tick_period_ms
        self.next_tick_ms = self.period_ms
        self.ticks = 0
        self.recorder: Any = None  # a velmor.record.Recorder that records every step

    def advance(self, distance: float, rotation: float) -> None:
        self.wheels.advance(distance, rotation)

    def reading(self) -> tuple[float, float, float]:
        return self.wheels.reading()

    def after_step(self, t_ms: int) -> None:
        if t_ms >= self.next_tick_ms:
            time_ns = t_ms * 1_000_000 if self.timed else None
            # A gyro beside the wheels tells each timed step how far its turn is to be trusted.
            take = getattr(self.wheels, "tick_step", None)
            gyro = take() if self.timed and take is not None else None
            self.tracker.apply(self.filter, self.wheels.pose(), time_ns=time_ns,
                               recorder=self.recorder, gyro=gyro)
            self.ticks += 1
            self.next_tick_ms += self.period_ms

    def observe(self, observation: loc.Observation, capture_ms: int | None = None,
                ranges: Sequence[Any] = (), scan: Any = None) -> None:
        # The localization service's filter takes a late observation as one of now, and has no
        # distance sensors.
        capture_ns = capture_ms * 1_000_000 if self.timed and capture_ms is not None else None
        self.tracker.observe(self.filter, observation, self.wheels.pose(),
                             capture_time_ns=capture_ns, recorder=self.recorder,
                             ranges=list(ranges) if self.timed else [],
                             scan=scan if self.timed else None)

    def set_beacons(self, beacons: Any, side: str) -> None:
        self.filter.set_beacons(beacons, side)

    def estimate(self) -> Pose:
        return self.filter.estimate

    def covariance(self) -> np.ndarray:
        return self.filter.uncertainty().covariance

    def detections(self) -> int:
        return self.filter.recovery_status().detections if self.timed else 0

    def particle_count(self) -> int | None:
        return len(self.filter)

    def positions(self) -> np.ndarray | None:
        return self.filter.positions

    def close(self) -> None:
        pass


class RealtimeLocalizer:
    """The live localization service polling a Python odometry, paced by the wall clock."""

    def __init__(self, service_type: Any, wheels: WheelOdometry, *args: Any):
        self.odometry = PolledOdometry(wheels)
        self.start_clock = time.monotonic()
        self.start_ns = time.monotonic_ns()
        self.service = service_type(self.odometry, *args)

    @property
    def ticks(self) -> int:
        return self.odometry.tick_polls

    def advance(self, distance: float, rotation: float) -> None:
        self.odometry.advance(distance, rotation)

    def reading(self) -> tuple[float, float, float]:
        return self.odometry.reading()

    def after_step(self, t_ms: int) -> None:
        pause = self.start_clock + t_ms / 1000.0 - time.monotonic()
        if pause > 0.0:
            time.sleep(pause)
        # observe() re-anchors the service on a fresh odometry reading and so drops any motion
        # its ticks have not yet taken: let a tick take this step's reading first.
        if self.odometry.wait_for_tick(TICK_WAIT_S):
            time.sleep(TICK_SETTLE_S)

    def set_beacons(self, beacons: Any, side: str) -> None:
        pass  # the localization service has no lidar

    def observe(self, observation: loc.Observation, capture_ms: int | None = None,
                ranges: Sequence[Any] = (), scan: Any = None) -> None:
        # The localization service takes a late observation as one of now, and has no distance
        # sensors.
        self.service.observe(observation)

    def estimate(self) -> Pose:
        return self.service.get_pose()

    def covariance(self) -> np.ndarray | None:
        return None

    def detections(self) -> int:
        return 0

    def particle_count(self) -> int | None:
        return None

    def positions(self) -> np.ndarray | None:
        # The live service hands out its estimate only; its particles stay inside (a flight
        # recording of the run, --record, keeps them).
        return None

    def close(self) -> None:
        self.service.stop()


class RealtimeEstimator(RealtimeLocalizer):
    """The live estimator: late observations, distance readings, its uncertainty and the
    collisions it noticed."""

    def observe(self, observation: loc.Observation, capture_ms: int | None = None,
                ranges: Sequence[Any] = (), scan: Any = None) -> None:
        capture_ns = None if capture_ms is None else self.start_ns + capture_ms * 1_000_000
        if scan is not None:
            scan.start_time_ns += self.start_ns  # onto the service's clock
        self.service.observe(observation, capture_ns, ranges=list(ranges), scan=scan)

    def set_beacons(self, beacons: Any, side: str) -> None:
        self.service.set_beacons(beacons, side)

    def covariance(self) -> np.ndarray | None:
        return self.service.get_uncertainty().covariance

    def detections(self) -> int:
        return self.service.get_recovery_status().detections

    def particle_count(self) -> int | None:
        return self.service.get_uncertainty().particle_count


def localizer(config: loc.LocalizationConfig, table: WorldMap, wheels: WheelOdometry,
              options: Any = None, realtime: bool = False) -> Localizer:
    """The filter a run localises with: the filter unit in lock step, else the live service
    (the estimator when options are given)."""
    if not realtime:
        return LockstepLocalizer(config, table, wheels, options)
    if options is None:
        return RealtimeLocalizer(loc.Localization, wheels, config, table)
    from velmor.estimator import Estimator

    return RealtimeEstimator(Estimator, wheels, config, options, table)


def start_recording(path: str | os.PathLike[str], localizer: Localizer) -> Any:
    """A flight recorder on the run: in lock step on the simulated clock (the same run writes
    the same file), else attached to the live service."""
    from velmor import record

    try:
        if isinstance(localizer, RealtimeLocalizer):
            return record.attach(localizer.service, path)
        recorder = record.Recorder(path, clock="simulated", wait_when_full=True)
    except OSError as error:
        localizer.close()
        raise SimError(str(error)) from None
    assert isinstance(localizer, LockstepLocalizer)
    recorder.attached(localizer.filter, localizer.tracker, timed=localizer.timed)
    localizer.recorder = recorder
    return recorder


def record_truth(recorder: Any, t_ms: int, truth: list[float]) -> None:
    if recorder.time_ns is not None:  # the simulated clock
        recorder.set_time_ns(t_ms * 1_000_000)
    recorder.record_truth(Pose(*truth))


def start_serving(server: Any, localizer: Localizer) -> Any:
    """Shows the lock-step filter on a live server (beside a flight recorder, if any); returns
    the pacing that keeps the run at real time."""
    from velmor import live

    assert isinstance(localizer, LockstepLocalizer)
    server.attached(localizer.filter, localizer.tracker)
    localizer.recorder = (server if localizer.recorder is None
                          else live.tee([localizer.recorder, server]))
    start = time.monotonic()

    def pace(t_ms: int) -> None:
        pause = start + t_ms / 1000.0 - time.monotonic()
        if pause > 0.0:
            time.sleep(pause)

    return pace
