"""The run loop: drives the robot along its route and localises it, either in lock step with
the filter unit in simulated time (repeatable, fast) or in real time beside the live threaded
service. Returns its data; plotting and printing are the caller's."""

from __future__ import annotations

import dataclasses
import math
import os
import time
from pathlib import Path
from typing import Any, Sequence

import numpy as np

from velmor import localization as loc
from velmor._cli import check_seed
from velmor.config import config_to_dict, load_config
from velmor.foundation import Pose
from velmor.map import WorldMap
from velmor.metrics import error_stats, pose_errors

from . import families, robot, scenarios, world_faults
from .nees import consistency
from .errors import SimError
from .localizers import localizer as make_localizer
from .localizers import record_truth, start_recording, start_serving
from .robot import BUMPERS, FRONT_BUMPERS, WheelOdometry
from .route import Route, choose_route
from .tables import load_table
from .world import World

DEFAULT_SEED = 7
DEFAULT_DURATION_S = 20.0
MAX_DURATION_S = 3600.0
STEP_MS = 10  # the simulation clock: 100 Hz
OBSERVE_PERIOD_MS = 100  # readings are also sent at once whenever one changes
SNAPSHOTS = 5  # particle clouds kept, evenly spread over the run
DEFAULT_CONFIG_PATH = Path(__file__).with_name("default_config.json")


@dataclasses.dataclass
class SimConfig:
    map: str | os.PathLike[str] | None = None
    route: str | os.PathLike[str] | None = None
    seed: int = DEFAULT_SEED
    duration: float = DEFAULT_DURATION_S
    odometry_error: float = 1.0
    realtime: bool = False
    record: str | os.PathLike[str] | None = None  # a flight recording of the run (velmor.record)
    # The filter's configuration: localization if given, else localization_config(seed,
    # config_file).
    localization: loc.LocalizationConfig | None = None
    config_file: str | os.PathLike[str] | None = None
    scenario: str | None = None  # a fault scenario of velmor.sim.scenarios; None: nominal
    estimator: Any = None  # velmor.estimator.EstimatorOptions: run the estimator on the clock
    # OdometryErrors fields that replace the drawn (or the scenario's) ones: a robot
    # miscalibrated as asked, or a perfectly calibrated one. The noise draws stay the same.
    odometry_errors: dict[str, float] | None = None
    # A velmor.hal.OdometryCalibration: the filter reads the wheels through CalibratedOdometry.
    calibration: Any = None
    # A velmor.sim.gyro.GyroErrors: the filter reads the wheels with a gyro (GyroOdometry).
    gyro: Any = None
    # A velmor.live.LiveServer to show the lock-step run on, paced to real time.
    live: Any = None
    snapshot_times: tuple[float, ...] = ()  # s: particle clouds kept besides the evenly spread ones
    # A world family of velmor.sim.families: the table, route, sensors, wheels and the faults'
    # sizes are drawn from it by seed. None: the shipped table and route (or map and route).
    family: str | None = None


@dataclasses.dataclass
class Snapshot:
    """The particle cloud at one moment: positions in metres, shape (N, 2)."""

    time_s: float
    positions: np.ndarray
    estimate: tuple[float, float, float]


@dataclasses.dataclass
class SimResult:
    summary: dict[str, Any]  # JSON-ready; wall-clock figures only under "wall"
    table: WorldMap
    map_path: Path
    times: np.ndarray  # s, shape (T,)
    true_path: np.ndarray  # x m, y m, heading rad; shape (T, 3)
    odometry_path: np.ndarray
    estimate_path: np.ndarray
    snapshots: list[Snapshot]
    particle_counts: np.ndarray | None = None  # the cloud's size per step, when known
    covariances: np.ndarray | None = None  # the reported 3x3 covariance per step, when known

    @property
    def estimate_errors(self) -> tuple[np.ndarray, np.ndarray]:
        """Position error in cm and heading error in degrees of the estimate, per step."""
        return _errors(self.estimate_path, self.true_path)

    @property
    def odometry_errors(self) -> tuple[np.ndarray, np.ndarray]:
        return _errors(self.odometry_path, self.true_path)


def _errors(path: np.ndarray, true_path: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    position_m, heading_rad = pose_errors(path, true_path)
    return position_m * 100.0, np.degrees(heading_rad)


RECOVERED_CM = 3.0
RECOVERY_HOLD_S = 0.2


def _recovery(times: np.ndarray, error_cm: np.ndarray, end_s: float) -> dict[str, Any]:
    """How long after a push ends the position error comes back under RECOVERED_CM and stays
    there for RECOVERY_HOLD_S; None when it never does within the run."""
    hold = int(round(RECOVERY_HOLD_S / max(float(times[1] - times[0]), 1e-9))) if len(times) > 1 else 1
    after = np.nonzero(times >= end_s)[0]
    recovery: float | None = None
    for i in after:
        window = error_cm[i:i + hold + 1]
        if len(window) > hold and np.all(window < RECOVERED_CM):
            recovery = round(float(times[i]) - end_s, 3)
            break
    return {"end_s": round(end_s, 3), "recovery_s": recovery}


def localization_config(seed: int,
                        path: str | os.PathLike[str] | None = None) -> loc.LocalizationConfig:
    """The filter's configuration for a run: default_config.json beside this module (found by
    velmor.tune), then the fields of the JSON file at path if given, with the generator seeded
    from the run's seed unless a file names rng_seed. Raises velmor.config.ConfigError."""
    base = loc.LocalizationConfig(tick_period_ms=STEP_MS, rng_seed=check_seed(seed))
    config = load_config(DEFAULT_CONFIG_PATH, base)
    return config if path is None else load_config(path, config)


def _check(config: SimConfig) -> None:
    try:
        check_seed(config.seed)
    except ValueError as error:
        raise SimError(str(error)) from None
    if not (isinstance(config.duration, (int, float)) and 0.0 < config.duration <= MAX_DURATION_S):
        raise SimError(f"duration must be a number of seconds in (0, {MAX_DURATION_S:g}], "
                       f"not {config.duration}")
    if config.live is not None and config.realtime:
        raise SimError("serving shows the lock-step run paced to real time: leave out realtime")
    if not (0.0 <= config.odometry_error <= 10.0):
        raise SimError("odometry error factor must lie between 0 and 10, "
                       f"not {config.odometry_error}")
    robot.check_error_overrides(config.odometry_errors or {})


@dataclasses.dataclass
class _Setup:
    table: WorldMap
    map_path: Path
    route: Route
    localization: loc.LocalizationConfig
    config_source: str
    world: Any = None  # a velmor.sim.worlds.World


def _prepare(config: SimConfig) -> _Setup:
    _check(config)
    world = families.draw(config.family, config.seed) if config.family else None
    if world is not None:
        if config.map is not None or config.route is not None:
            raise SimError(f"world family {config.family} draws its own table and route: "
                           "leave out the map and the route")
        base = _prepare(dataclasses.replace(config, family=None))
        return _Setup(world.table, world.map_path, world.route,
                      world.localization(base.localization), base.config_source, world)
    table, map_path = load_table(config.map)
    route = choose_route(config.route, table, map_path.name)
    if config.localization is not None:
        return _Setup(table, map_path, route, config.localization, "given by the caller")
    localization = localization_config(config.seed, config.config_file)
    source = (f"{DEFAULT_CONFIG_PATH.name} (the simulator's default)"
              if config.config_file is None
              else f"{os.fspath(config.config_file)} over {DEFAULT_CONFIG_PATH.name}")
    return _Setup(table, map_path, route, localization, source)


def check(config: SimConfig) -> None:
    """Checks every input of a run (numbers, seed, map, route, configuration file) without
    running it. Raises SimError or velmor.config.ConfigError."""
    _prepare(config)


def run(config: SimConfig) -> SimResult:
    """Runs one simulation; returns its paths, particle snapshots and summary."""
    setup_clock = time.perf_counter()
    setup = _prepare(config)
    table, map_path, route = setup.table, setup.map_path, setup.route

    rng = np.random.default_rng(config.seed)
    drawn = setup.world
    faults = (scenarios.scenario(config.scenario, config.seed, STEP_MS) if drawn is None
              else world_faults.scenario(config.scenario, config.seed, STEP_MS, drawn))
    faults.table = table
    errors = faults.odometry_errors(rng, config.odometry_error)
    if config.odometry_errors:
        errors = dataclasses.replace(errors, **config.odometry_errors)
    nominal = Pose(*route.start[:2], route.start[2])
    dt = STEP_MS / 1000.0
    world = World(table, route, faults, rng, dt,
                  sense=robot.sense if drawn is None else drawn.sense)
    truth, driver = world.truth, world.driver
    wheels: Any = (WheelOdometry(nominal, errors, rng) if drawn is None
                   else drawn.wheels(nominal, errors, rng))
    if config.calibration is not None:
        wheels = robot.CalibratedWheels(wheels, config.calibration)
    gyro = config.gyro
    if gyro is None and getattr(faults, "with_gyro", False):
        gyro = faults.gyro_errors(config.seed)
    if gyro is not None:
        from .gyro import GyroWheels, SimGyro

        wheels = GyroWheels(wheels, SimGyro(gyro, config.seed), truth, STEP_MS / 1000.0)
    filter_config = setup.localization
    localizer = make_localizer(filter_config, table, wheels, config.estimator, config.realtime)
    beacons = faults.beacons() if config.estimator else None
    if beacons is not None:
        localizer.set_beacons(*beacons)
    recorder = start_recording(config.record, localizer) if config.record else None
    pace = start_serving(config.live, localizer) if config.live is not None else None

    steps = max(1, int(round(config.duration * 1000.0 / STEP_MS)))
    snapshot_steps = {round(steps * k / (SNAPSHOTS - 1)) for k in range(SNAPSHOTS)}
    snapshot_steps |= {round(t * 1000.0 / STEP_MS) for t in config.snapshot_times}
    times = np.arange(steps + 1) * dt
    # Rows are gathered in lists and turned into arrays at the end: cheaper per step.
    true_rows: list[tuple[float, float, float]] = []
    odo_rows: list[tuple[float, float, float]] = []
    est_rows: list[tuple[float, float, float]] = []
    snapshots: list[Snapshot] = []
    resyncs: list[dict[str, Any]] = []
    covariances: list[np.ndarray] = []
    counts: list[int] = []
    detection_times: list[float] = []
    observations = 0
    route_done_s: float | None = None  # standing still after it, the odometry gains no error

    def record(i: int) -> None:
        estimate = localizer.estimate()
        covariance = localizer.covariance()
        if covariance is not None:
            covariances.append(covariance)
        count = localizer.particle_count()
        if count is not None:
            counts.append(count)
        true_rows.append((truth[0], truth[1], truth[2]))
        odo_rows.append(localizer.reading())
        est_rows.append((estimate.x, estimate.y, estimate.heading))
        if i in snapshot_steps:
            positions = localizer.positions()
            if positions is not None:
                snapshots.append(Snapshot(float(times[i]), positions, est_rows[-1]))

    def observe(observation: loc.Observation, capture_ms: int | None = None,
                ranges: Sequence[Any] = (), scan: Any = None) -> None:
        nonlocal observations
        before = localizer.detections()
        localizer.observe(observation, capture_ms, ranges, scan)
        observations += 1
        if localizer.detections() != before:
            detection_times.append(round(len(true_rows) * dt, 3))

    def resync(kind: str, observation: loc.Observation, t: float) -> None:
        observe(observation)
        sigma = observation.sigma
        resyncs.append({"time_s": round(t, 3), "kind": kind,
                        "axes": "".join(a for a, s in zip("xyh", sigma) if math.isfinite(s)),
                        "true_x_m": truth[0], "true_y_m": truth[1]})

    setup_s = time.perf_counter() - setup_clock
    start_clock = time.perf_counter()
    try:
        if recorder is not None:
            record_truth(recorder, 0, truth)
        # Standing in the start zone: the robot knows where it was put.
        resync("start zone", loc.Observation(nominal, robot.START_SIGMA), 0.0)
        readings = last_sent = world.sense()
        last_observe_ms = 0
        record(0)
        for i in range(1, steps + 1):
            t_ms = i * STEP_MS
            t = t_ms / 1000.0
            distance, rotation, pushed = world.step(t_ms)
            if route_done_s is None and driver.finished:
                route_done_s = round(t, 3)
            if recorder is not None:
                record_truth(recorder, t_ms, truth)
            localizer.advance(*faults.encoders(t_ms, distance, rotation))
            localizer.after_step(t_ms)
            if pace is not None:
                pace(t_ms)

            if distance or rotation or pushed:  # standing still, the readings cannot change
                readings = world.sense()
            seeking = driver.seeking_contact()
            if seeking:
                pressed = [o for o, on in zip(BUMPERS, readings.bumper) if on and o in seeking]
                if driver.pressed(len(pressed), distance):
                    snap = robot.wall_snap(table, localizer.estimate(), pressed,
                                           seeking is FRONT_BUMPERS)
                    if snap is not None:
                        snap.surface_measurements = faults.measurements(t_ms, readings)
                        resync("wall contact", snap, t)
                        last_sent, last_observe_ms = readings, t_ms
            if readings != last_sent or t_ms - last_observe_ms >= OBSERVE_PERIOD_MS:
                observation = loc.Observation(localizer.estimate(), (math.inf,) * 3)
                observation.surface_measurements = faults.measurements(t_ms, readings)
                observe(observation)
                last_sent, last_observe_ms = readings, t_ms
            for delivery in faults.deliveries(t_ms, truth):
                observe(delivery.observation, delivery.capture_ms)
            # The localization service's filter has no distance sensors.
            range_readings = faults.ranges(t_ms, truth, table) if config.estimator else []
            if range_readings:
                observe(loc.Observation(localizer.estimate(), (math.inf,) * 3), None,
                        range_readings)
            for scan in faults.scans(t_ms, truth) if config.estimator else []:
                observe(loc.Observation(localizer.estimate(), (math.inf,) * 3), None, (), scan)
            record(i)
        elapsed = time.perf_counter() - start_clock
    finally:
        if recorder is not None:
            recorder.close()
        localizer.close()

    true_path, odo_path, est_path = np.array(true_rows), np.array(odo_rows), np.array(est_rows)
    disturbed_ms = faults.disturbed_from_ms()
    disturbed_from = None if disturbed_ms is None else int(np.searchsorted(times, disturbed_ms / 1000.0))
    duration = round(float(times[-1]), 3)
    summary: dict[str, Any] = {
        "map": str(map_path),
        "mode": "realtime" if config.realtime else "lockstep",
        "scenario": faults.name,
        "filter": "localization" if config.estimator is None else "estimator",
        "seed": config.seed,
        "duration_s": duration,
        "steps": steps,
        "ticks": localizer.ticks,
        "observations": observations,
        "resyncs": resyncs,
        "route_completed": driver.finished,
        "route_completed_s": route_done_s,
        "distance_m": float(np.sum(np.hypot(np.diff(true_path[:, 0]), np.diff(true_path[:, 1])))),
        "config_source": setup.config_source,
        "config": config_to_dict(filter_config),
        "odometry_errors": dataclasses.asdict(errors),
        "estimate": {**error_stats(*pose_errors(est_path, true_path)),
                     **consistency(est_path, true_path, covariances, disturbed_from)},
        "odometry": error_stats(*pose_errors(odo_path, true_path)),
        # Unseen motion of the robot, [start, end] in s, and the collisions the filter noticed.
        "pushes": [[round(a / 1000.0, 3), round(b / 1000.0, 3)] for a, b in faults.pushes()],
        "detections": detection_times,
        "particle_count": ({"mean": float(np.mean(counts)), "max": int(np.max(counts)),
                            "final": int(counts[-1])} if counts else None),
        # Measured on the wall clock: differs from run to run, unlike everything above.
        "wall": {
            "setup_s": round(setup_s, 4),
            "run_s": round(elapsed, 4),
            "realtime_ratio": round(duration / max(elapsed, 1e-9), 1),
        },
    }
    push_ms = getattr(faults, "start_ms", None)
    if push_ms is not None:
        summary["push"] = _recovery(times, _errors(est_path, true_path)[0],
                                    (push_ms + getattr(faults, "DURATION_MS", 0)) / 1000.0)
    if config.family is not None:
        summary["family"] = config.family
        summary["world"] = None if drawn is None else drawn.describe()
    if config.record:
        summary["recording"] = str(config.record)
    if config.calibration is not None:
        c = config.calibration
        summary["calibration"] = {"distance_scale": c.distance_scale,
                                  "turn_scale": c.turn_scale, "curvature": c.curvature}
    return SimResult(summary, table, map_path, times, true_path, odo_path, est_path, snapshots,
                     np.array(counts) if counts else None,
                     np.array(covariances) if len(covariances) == len(true_rows) else None)
