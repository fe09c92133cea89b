"""LocalizationConfig from and to JSON-like dicts, with every key, type and range checked.

A configuration file is a JSON object whose keys are LocalizationConfig fields; fields it
leaves out keep the base configuration's values (the defaults unless a base is given):

    {"particle_count": 256, "process_heading_noise_rad": 0.005}

Unknown keys, wrong types and out-of-range values raise ConfigError naming the key.
"""

from __future__ import annotations

import json
import math
import os
from typing import Any, Callable, Mapping

from velmor.localization import LocalizationConfig

__all__ = ["ConfigError", "FIELDS", "config_from_dict", "config_to_dict", "load_config",
           "parse_assignment"]


class ConfigError(ValueError):
    """A configuration key, value or file that cannot be used; the message names the key."""


class _Field:
    def __init__(self, kind: type, low: float, high: float, meaning: str):
        self.kind, self.low, self.high, self.meaning = kind, low, high, meaning

    def describe(self) -> str:
        if self.kind is int:
            return f"an integer in [{int(self.low)}, {int(self.high)}] ({self.meaning})"
        return f"a number in [{self.low:g}, {self.high:g}] ({self.meaning})"


# Kept in the order of the record; the limits keep a replay or a tuning run sensible.
FIELDS: dict[str, _Field] = {
    "tick_period_ms": _Field(int, 0, 60_000, "ms between ticks, 0 back to back"),
    "particle_count": _Field(int, 1, 1_000_000, "particles in the cloud"),
    "process_translation_noise_m": _Field(float, 0.0, 10.0, "m per tick"),
    "process_translation_noise_per_m": _Field(float, 0.0, 10.0, "m per m driven"),
    "process_heading_noise_rad": _Field(float, 0.0, math.pi, "rad per tick"),
    "process_heading_noise_per_rad": _Field(float, 0.0, 10.0, "rad per rad turned"),
    "observation_injection_ratio": _Field(float, 0.0, 1.0, "share of the cloud"),
    "resample_effective_sample_ratio": _Field(float, 0.0, 1.0, "share of the cloud"),
    "rng_seed": _Field(int, 0, 2**32 - 1, "generator seed"),
}


def _field(key: str) -> _Field:
    field = FIELDS.get(key)
    if field is None:
        raise ConfigError(f"{key}: not a LocalizationConfig field (known: {', '.join(FIELDS)})")
    return field


def _checked(key: str, value: Any) -> int | float:
    field = _field(key)
    # bool is an int to Python, never a count or a ratio here.
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ConfigError(f"{key}: must be {field.describe()}, not {value!r}")
    if field.kind is int and not isinstance(value, int):
        raise ConfigError(f"{key}: must be an integer, not {value!r}")
    if field.kind is float:
        value = float(value)
        if not math.isfinite(value):
            raise ConfigError(f"{key}: must be a finite number, not {value!r}")
    if not field.low <= value <= field.high:
        raise ConfigError(f"{key}: {value!r} is out of range: must be {field.describe()}")
    return value


def config_to_dict(config: LocalizationConfig) -> dict[str, int | float]:
    """All fields of config, in record order."""
    return {key: getattr(config, key) for key in FIELDS}


def config_from_dict(values: Mapping[str, Any],
                     base: LocalizationConfig | None = None) -> LocalizationConfig:
    """A new LocalizationConfig: base (default: the defaults) with values' fields set.
    Every key and value is checked before anything is set."""
    if not isinstance(values, Mapping):
        raise ConfigError("a configuration must be a JSON object of LocalizationConfig fields, "
                          f"not {type(values).__name__}")
    checked = {str(key): _checked(str(key), value) for key, value in values.items()}
    merged = config_to_dict(base if base is not None else LocalizationConfig())
    merged.update(checked)
    return LocalizationConfig(**merged)


def load_config(path: str | os.PathLike[str],
                base: LocalizationConfig | None = None) -> LocalizationConfig:
    """Reads a JSON configuration file (see the module's docstring). Raises ConfigError, with
    the file's name, for unreadable or malformed files and bad keys or values."""
    name = os.fspath(path)
    try:
        with open(path, encoding="utf-8") as stream:
            values = json.load(stream)
    except OSError as error:
        raise ConfigError(f"{name}: cannot read: {error.strerror or error}") from error
    except UnicodeDecodeError as error:
        raise ConfigError(f"{name}: not UTF-8 text: {error.reason}") from error
    except json.JSONDecodeError as error:
        raise ConfigError(f"{name}: not valid JSON: line {error.lineno} column {error.colno}: "
                          f"{error.msg}") from error
    try:
        return config_from_dict(values, base)
    except ConfigError as error:
        raise ConfigError(f"{name}: {error}") from None


def _parse_int(text: str) -> int:
    return int(text, 0)  # 0x5EED1234 for a seed


_PARSERS: dict[type, Callable[[str], int | float]] = {int: _parse_int, float: float}


def parse_assignment(text: str) -> tuple[str, int | float]:
    """One command-line assignment "field=value", checked like a file's entry."""
    key, sep, raw = text.partition("=")
    key, raw = key.strip(), raw.strip()
    if not sep or not key:
        raise ConfigError(f"{text!r}: expected field=value, for instance particle_count=256")
    field = _field(key)
    try:
        value = _PARSERS[field.kind](raw)
    except ValueError:
        raise ConfigError(f"{key}: must be {field.describe()}, not {raw!r}") from None
    return key, _checked(key, value)
