"""The searched parameters: which LocalizationConfig fields, within which bounds, on which scale,
and the map between a configuration and the optimiser's vector."""

from __future__ import annotations

import dataclasses
import math
from typing import Any, Mapping, Sequence

import numpy as np

from velmor.config import FIELDS, ConfigError


@dataclasses.dataclass(frozen=True)
class Parameter:
    name: str
    low: float
    high: float
    log: bool = False  # searched on a log scale: noise terms span decades
    integer: bool = False

    @property
    def fixed(self) -> bool:
        return self.low == self.high

    def to_unit(self, value: float) -> float:
        """The optimiser's coordinate of a field value."""
        return math.log10(value) if self.log else float(value)

    def from_unit(self, x: float) -> int | float:
        value = 10.0 ** x if self.log else float(x)
        value = min(max(value, self.low), self.high)  # 10 ** log10(v) may overshoot by an ulp
        return int(round(value)) if self.integer else value

    def bounds(self) -> tuple[float, float]:
        return self.to_unit(self.low), self.to_unit(self.high)


# Wide enough for a 100 Hz wheel odometry on a competition table; narrow them with --bound.
DEFAULT_PARAMETERS: tuple[Parameter, ...] = (
    Parameter("particle_count", 64, 512, integer=True),
    Parameter("process_translation_noise_m", 1e-4, 2e-2, log=True),
    Parameter("process_translation_noise_per_m", 1e-3, 0.3, log=True),
    Parameter("process_heading_noise_rad", 1e-5, 2e-2, log=True),
    Parameter("process_heading_noise_per_rad", 1e-3, 0.3, log=True),
    Parameter("observation_injection_ratio", 0.0, 0.8),
    Parameter("resample_effective_sample_ratio", 0.05, 1.0),
)
SEARCHED = tuple(p.name for p in DEFAULT_PARAMETERS)

# The estimator's options (velmor.estimator.EstimatorOptions, searched with --estimator
# around the library's recommended values) in groups that --search picks: the noise and
# likelihood terms by default; the collision detector and its recovery, the distance sensors'
# model, the adaptive count, the adaptive process noise, the gyro's fields and the lidar's
# models (with a lidar scenario) on request. Each search group takes the real-valued fields of
# the options' own groups (velmor.filter.OPTION_GROUPS, as the C++ options declare them); the
# switches and counts stay at their recommended values, so a group whose switch is off there
# changes nothing.
SEARCH_GROUPS: dict[str, tuple[str, ...]] = {
    "noise": ("motion", "weighting", "surface"),
    "recovery": ("recovery",),
    "ranges": ("ranges",),
    "count": ("adaptive",),
    "gyro": (),  # GYRO_FIELDS, from the motion and recovery groups
    "process": ("process_noise",),
    "lidar": ("lidar", "lidar_walls"),
}
# The fields that only a gyro beside the wheels gives anything to: searched in their own group
# ("gyro", on request), never with the groups they belong to, whose runs mostly have no gyro.
GYRO_FIELDS = ("turn_disagreement_free", "turn_disagreement_gain", "turn_disagreement_max_scale",
               "gyro_turn_noise_scale", "turn_disagreement_collision",
               "gyro_saturation_disagreement", "gyro_turn_noise_density", "gyro_turn_bias_sigma",
               "gyro_turn_bias_time_s", "gyro_turn_noise_per_rad", "slip_turn_min_rad")
# Where each searched field is searched (narrower than the range it accepts) and on which scale.
SEARCH_RANGES: dict[str, tuple[float, float, bool]] = {
    "along_noise_per_m": (1e-3, 0.5, True),
    "across_noise_per_m": (1e-3, 0.5, True),
    "heading_noise_per_m": (1e-3, 2.0, True),
    "heading_noise_per_rad": (1e-3, 1.0, True),
    "step_translation_noise_m": (1e-5, 1e-2, True),
    "step_heading_noise_rad": (1e-5, 1e-2, True),
    "injection_gate_sigmas": (1.0, 10.0, False),
    "edge_sigma_cm": (0.05, 3.0, True),
    # The short average never outlasts the long one: their ranges meet at 1 s.
    "fit_short_s": (0.05, 1.0, True),
    "fit_long_s": (1.0, 30.0, True),
    "fit_drop_ratio": (0.05, 0.9, True),
    "unexplained_reading_cm": (0.5, 10.0, True),
    "recovery_share": (0.05, 1.0, True),
    "recovery_radius_m": (0.02, 0.4, True),
    "recovery_radius_per_s": (0.0, 0.5, False),
    "recovery_heading_rad": (0.02, 0.6, True),
    "recovery_heading_per_s": (0.0, 1.0, False),
    "recovery_max_shift_m": (0.0, 0.6, False),
    "recovery_max_turn_rad": (0.0, 1.0, False),
    "recovery_spread_sigmas": (0.0, 6.0, False),
    "recovery_moved_prior": (0.0, 1.0, False),
    "detect_holdoff_s": (0.0, 3.0, False),
    "unexplained_range_sigmas": (0.0, 10.0, False),
    "detect_turn_share": (0.0, 0.2, False),
    "anchor_disagreement_sigmas": (0.0, 20.0, False),
    "range_short_weight": (0.0, 0.45, False),
    "range_random_weight": (0.0, 0.45, False),
    "range_miss_weight": (0.0, 1.0, False),
    "range_sigma_scale": (0.25, 4.0, True),
    "kld_bin_cm": (0.5, 20.0, True),
    "kld_bin_deg": (0.5, 30.0, True),
    "kld_error": (0.01, 0.5, True),
    "kld_quantile": (0.5, 0.999, False),
    "turn_disagreement_free": (1.0, 20.0, True),
    "turn_disagreement_gain": (0.0, 3.0, False),
    "turn_disagreement_max_scale": (1.0, 30.0, True),
    "gyro_turn_noise_scale": (0.01, 1.0, True),
    "turn_disagreement_collision": (3.0, 100.0, True),
    "gyro_saturation_disagreement": (0.0, 100.0, False),
    "gyro_turn_noise_density": (1e-5, 0.1, True),
    "gyro_turn_bias_sigma": (0.0, 0.05, False),
    "gyro_turn_bias_time_s": (0.0, 30.0, False),
    "gyro_turn_noise_per_rad": (0.0, 0.05, False),
    "slip_turn_min_rad": (0.0, 0.1, False),
    "noise_fit_short_s": (0.05, 1.0, True),
    "noise_fit_long_s": (1.0, 30.0, True),
    "noise_fit_ratio": (0.05, 0.95, False),
    "max_noise_scale": (1.0, 30.0, True),
    "max_wheel_accel_mps2": (2.0, 50.0, True),
    "slip_noise_scale": (1.0, 50.0, True),
    "slip_hold_s": (0.05, 2.0, True),
    "doubt_deviation_m": (0.0, 0.5, False),
    "doubt_deviation_rad": (0.0, 0.5, False),
    "covariance_floor_m": (0.0, 0.02, False),
    "covariance_floor_rad": (0.0, 0.05, False),
    "doubt_hold_s": (0.0, 10.0, False),
    "moved_doubt_m": (0.0, 0.3, False),
    "moved_doubt_rad": (0.0, 0.5, False),
    "slip_doubt_share": (0.0, 1.0, False),
    "slip_doubt_rad_per_m": (0.0, 2.0, False),
    "slip_window_s": (0.0, 0.1, False),
    "lidar_sigma_cm": (0.2, 5.0, True),
    "lidar_sigma_share": (0.0, 0.02, False),
    "lidar_clutter_weight": (0.01, 0.5, True),
    "lidar_relocate_share": (0.05, 1.0, False),
    "lidar_relocate_gain": (2.0, 50.0, True),
    "lidar_opponent_gate_cm": (5.0, 40.0, True),
    "lidar_turn_learning_rate": (0.0, 0.05, False),
    "lidar_beam_sigma_rad": (0.0005, 0.02, True),
    "lidar_missed_post_cost": (0.0, 12.0, False),
    "lidar_wall_sigma_cm": (0.5, 10.0, True),
    "lidar_wall_clutter_share": (0.01, 0.5, True),
    "lidar_wall_max_distance_cm": (5.0, 50.0, True),
}


def _search_group(option_groups: Sequence[str],
                  fields: Sequence[str] | None = None) -> tuple[Parameter, ...]:
    from velmor.filter import OPTION_FIELDS, OPTION_GROUPS

    integer = {f.name: f.integer for f in OPTION_FIELDS}
    names = (fields if fields is not None else
             [name for group in option_groups for name in OPTION_GROUPS[group]
              if name not in GYRO_FIELDS])
    return tuple(Parameter(name, low, high, log=log)
                 for name in names if not integer[name]
                 for low, high, log in [SEARCH_RANGES[name]])


ESTIMATOR_GROUPS: dict[str, tuple[Parameter, ...]] = {
    name: _search_group(groups, GYRO_FIELDS if name == "gyro" else None)
    for name, groups in SEARCH_GROUPS.items()}
DEFAULT_GROUPS = ("noise",)
ESTIMATOR_PARAMETERS: tuple[Parameter, ...] = ESTIMATOR_GROUPS["noise"]
ESTIMATOR_SEARCHED = tuple(p.name for p in ESTIMATOR_PARAMETERS)


def estimator_parameters(groups: Sequence[str] = DEFAULT_GROUPS) -> tuple[Parameter, ...]:
    """The parameters of the named groups, in the groups' order, each group once."""
    unknown = [g for g in groups if g not in ESTIMATOR_GROUPS]
    if unknown:
        raise ConfigError(f"{unknown[0]!r}: not a group of estimator options (groups: "
                          f"{', '.join(ESTIMATOR_GROUPS)})")
    return tuple(p for g in ESTIMATOR_GROUPS if g in groups for p in ESTIMATOR_GROUPS[g])


def _option_field(key: str) -> Any:
    from velmor.filter import OPTION_FIELDS

    return next(f for f in OPTION_FIELDS if f.name == key)


def parse_bound(text: str, estimator: bool = False,
                groups: Sequence[str] = DEFAULT_GROUPS) -> tuple[str, float, float]:
    """"field=low:high" (or "field=value" to hold a field at one value), checked against the
    field's own range; `estimator`: a field of the estimator's options in `groups`."""
    key, sep, raw = text.partition("=")
    key, raw = key.strip(), raw.strip()
    if not sep or not key:
        raise ConfigError(f"{text!r}: expected field=low:high, for instance "
                          "particle_count=64:256")
    searched = tuple(p.name for p in estimator_parameters(groups)) if estimator else SEARCHED
    if key not in searched:
        elsewhere = next((g for g, ps in ESTIMATOR_GROUPS.items()
                          if estimator and key in (p.name for p in ps)), None)
        hint = f"; it is in --search {elsewhere}" if elsewhere else ""
        raise ConfigError(f"{key}: not a searched field (searched: {', '.join(searched)}"
                          f"{hint})")
    if estimator:
        option = _option_field(key)
        kind: type = int if option.integer else float
        field_low, field_high = option.low, option.high
        describe = f"{'an integer' if option.integer else 'a number'} in [{field_low:g}, " \
                   f"{field_high:g}]"
    else:
        field = FIELDS[key]
        kind, field_low, field_high, describe = field.kind, field.low, field.high, field.describe()
    parts = raw.split(":")
    try:
        values = [int(p, 0) if kind is int else float(p) for p in parts]
    except ValueError:
        raise ConfigError(f"{key}: bounds must be {describe}, not {raw!r}") from None
    if len(values) not in (1, 2):
        raise ConfigError(f"{key}: expected low:high or a single value, not {raw!r}")
    low, high = values[0], values[-1]
    for value in (low, high):
        if not (math.isfinite(value) and field_low <= value <= field_high):
            raise ConfigError(f"{key}: bound {value!r} is out of range: must be {describe}")
    if low > high:
        raise ConfigError(f"{key}: low bound {low!r} is above high bound {high!r}")
    return key, low, high


def make_space(bounds: Sequence[tuple[str, float, float]] = (), estimator: bool = False,
               groups: Sequence[str] = DEFAULT_GROUPS) -> tuple[Parameter, ...]:
    """The default parameters (the estimator's `groups` with `estimator`) with the given bounds
    replacing theirs. A log-scaled parameter whose new low bound is 0 is searched on a linear
    scale instead."""
    given = {key: (low, high) for key, low, high in bounds}
    space = []
    for p in estimator_parameters(groups) if estimator else DEFAULT_PARAMETERS:
        if p.name in given:
            low, high = given[p.name]
            p = dataclasses.replace(p, low=low, high=high, log=p.log and low > 0)
        space.append(p)
    return tuple(space)


class Encoding:
    """Maps the optimiser's vector (free parameters only) to field values and back."""

    def __init__(self, space: Sequence[Parameter]):
        self.space = tuple(space)
        self.free = tuple(p for p in self.space if not p.fixed)
        if not self.free:
            raise ConfigError("every searched field is held at one value: nothing to search")

    def bounds(self) -> list[tuple[float, float]]:
        return [p.bounds() for p in self.free]

    def integrality(self) -> np.ndarray:
        return np.array([p.integer for p in self.free])

    def decode(self, x: Sequence[float] | np.ndarray) -> dict[str, int | float]:
        values: dict[str, int | float] = {}
        free = iter(x)
        for p in self.space:
            values[p.name] = p.from_unit(p.low) if p.fixed else p.from_unit(float(next(free)))
        return values

    def encode(self, values: Mapping[str, float]) -> np.ndarray:
        """The vector of values, clipped into the bounds (a starting point may lie outside)."""
        return np.array([min(max(p.to_unit(min(max(values[p.name], p.low), p.high)), lo), hi)
                         for p, (lo, hi) in zip(self.free, self.bounds())])
