"""Where a candidate configuration is scored: lock-step simulations (closed loop, exact for a
seed) and recorded logs with ground truth (open-loop replays, exact for their inputs), and the
objective that folds their errors into one number."""

from __future__ import annotations

import dataclasses
import functools
import math
import os
from typing import Any, Mapping

import numpy as np

from velmor.config import ConfigError, config_from_dict
from velmor.metrics import error_stats
from velmor.topics import TRUTH_TOPIC

# One centimetre of position RMSE costs as much as this many degrees of heading RMSE.
DEFAULT_HEADING_WEIGHT = 1.0


@dataclasses.dataclass(frozen=True)
class SimCase:
    """One lock-step simulation: the seed draws the odometry's errors, the start placement and
    the filter's generator, so a case and a configuration always give the same score."""

    seed: int
    duration: float
    map: str | None = None
    route: str | None = None
    odometry_error: float = 1.0
    scenario: str | None = None  # a fault scenario of velmor.sim.scenarios; None: nominal
    # Run the estimator: the searched values are EstimatorOptions fields over the library's
    # recommended options.
    estimator: bool = False
    family: str | None = None  # a world family of velmor.sim.families; None: the shipped world

    @property
    def label(self) -> str:
        return (f"seed {self.seed}" + (f" {self.scenario}" if self.scenario else "")
                + (f" {self.family}" if self.family else ""))


@dataclasses.dataclass(frozen=True)
class LogCase:
    """One recorded log with a ground-truth channel, replayed open loop: the recorded inputs stay
    as they were, even where the robot would have acted otherwise on other estimates."""

    path: str
    # Scored without ground truth (velmor.innovations): on the recording's own fixes and line
    # readings. The truth errors are still reported where the recording has a truth channel.
    truth_free: bool = False

    @property
    def label(self) -> str:
        return os.path.basename(self.path)


Case = SimCase | LogCase


@dataclasses.dataclass(frozen=True)
class Score:
    """A configuration's errors on one case; the dead-reckoning ones where the case has them."""

    position_rmse_cm: float
    heading_rmse_deg: float
    odometry_position_rmse_cm: float | None = None
    odometry_heading_rmse_deg: float | None = None
    truth_free: float | None = None  # the truth-free score, when the case is scored by it

    def objective(self, heading_weight: float) -> float:
        if self.truth_free is not None:
            return self.truth_free
        return self.position_rmse_cm + heading_weight * self.heading_rmse_deg


def objective(scores: list[Score], heading_weight: float) -> float:
    """Mean over the cases of (position RMSE in cm + heading_weight x heading RMSE in degrees).
    A run whose estimate went non-finite scores infinity, so it never wins."""
    value = float(np.mean([s.objective(heading_weight) for s in scores]))
    return value if math.isfinite(value) else math.inf


def _sim_score(case: SimCase, values: Mapping[str, Any]) -> tuple[Score, Any]:
    from velmor.sim.run import SimConfig, localization_config, run

    options = None
    if case.estimator:
        from velmor.config import load_estimator_options as estimator_options

        options = estimator_options()
        try:
            for key, value in values.items():
                setattr(options, key, value)
        except (ValueError, TypeError, AttributeError) as error:
            raise ConfigError(f"estimator options: {error}") from None
        config = localization_config(case.seed)
    else:
        config = config_from_dict(values, localization_config(case.seed))
    result = run(SimConfig(map=case.map, route=case.route, seed=case.seed,
                           duration=case.duration, odometry_error=case.odometry_error,
                           localization=config, scenario=case.scenario, estimator=options,
                           family=case.family))
    est, odo = result.summary["estimate"], result.summary["odometry"]
    return Score(est["position_rmse_cm"], est["heading_rmse_deg"],
                 odo["position_rmse_cm"], odo["heading_rmse_deg"]), result


@functools.lru_cache(maxsize=32)
def _flight(path: str) -> Any:
    """A log's inputs, read once per process however many trials score it."""
    from velmor.flightlog import read_flight

    return read_flight(path)


def _log_score(case: LogCase, values: Mapping[str, Any]) -> tuple[Score, Any]:
    from velmor.innovations import truth_free_score
    from velmor.record import replay
    from velmor.replay import truth_errors

    # Fields the search leaves alone (tick period, generator seed) keep their recorded values.
    result = replay(case.path, overrides=dict(values))
    scored, position_m, heading_rad = truth_errors(result.times_ns, result.replayed,
                                                   result.truth_times_ns, result.truth)
    if case.truth_free:
        free = truth_free_score(_flight(case.path), result.sequences, result.replayed)["score"]
        value = free if math.isfinite(free) else math.inf
        if not len(scored):
            return Score(math.nan, math.nan, truth_free=value), result
        stats = error_stats(position_m, heading_rad)
        return Score(stats["position_rmse_cm"], stats["heading_rmse_deg"],
                     truth_free=value), result
    if not len(scored):
        raise ConfigError(f"{case.path}: no ground truth to score against: only logs with a "
                          "truth channel (as velmor.sim --record writes) can tune")
    stats = error_stats(position_m, heading_rad)
    return Score(stats["position_rmse_cm"], stats["heading_rmse_deg"]), result


def score(case: Case, values: Mapping[str, Any]) -> Score:
    """The errors of the configuration values (LocalizationConfig fields) on case."""
    return run_case(case, values)[0]


def run_case(case: Case, values: Mapping[str, Any]) -> tuple[Score, Any]:
    """score() with the run itself: a velmor.sim SimResult or a velmor.record ReplayResult."""
    if isinstance(case, SimCase):
        return _sim_score(case, values)
    return _log_score(case, values)


def check_log(path: str, truth_free: bool = False) -> LogCase:
    """A log case, after checking that the file opens and carries ground truth, or for a
    truth-free case fixes to score on (a bad file fails before any trial runs)."""
    from velmor.record import inspect

    try:
        summary = inspect(path)
    except (OSError, ValueError) as error:
        raise ConfigError(f"{path}: cannot be replayed: {error}") from None
    if truth_free:
        from velmor.flightlog import FlightLogError, read_flight

        try:
            flight = read_flight(path)
        except FlightLogError as error:
            if summary.get("truncated_at") is not None:
                raise ConfigError(f"{path}: truncated: the file is cut short at byte offset "
                                  f"{summary['truncated_at']} (its writer was killed): "
                                  f"{str(error).removeprefix(f'{path}: ')}") from None
            raise ConfigError(str(error)) from None
        if len(flight.fixes()) < 2:
            raise ConfigError(f"{path}: {len(flight.fixes())} absolute fix(es): the truth-free "
                              "score needs at least two (a start snap and one more)")
        return LogCase(os.fspath(path), truth_free=True)
    if not summary["topics"].get(TRUTH_TOPIC):
        if summary["truncated_at"] is not None:
            # Cut short before any ground truth: the channel may well be in what was lost.
            raise ConfigError(f"{path}: truncated: the file is cut short at byte offset "
                              f"{summary['truncated_at']} (its writer stopped mid-way), and the "
                              f"part that reads holds no ground truth ({TRUTH_TOPIC})")
        raise ConfigError(f"{path}: has no ground-truth channel ({TRUTH_TOPIC}): only logs with "
                          "one, as velmor.sim --record writes, can tune")
    return LogCase(os.fspath(path))
