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

from velmor.filter import CONFIG_FIELDS
from velmor.localization import LocalizationConfig

__all__ = ["ConfigError", "FIELDS", "config_from_dict", "config_to_dict", "load_config",
           "parse_assignment", "read_config_values"]


class ConfigError(ValueError):
    """A configuration key, value or file that cannot be used; the message names the key."""


class _Field:
    def __init__(self, kind: type, low: float, high: float, unit: str, meaning: str):
        self.kind, self.low, self.high, self.unit, self.meaning = kind, low, high, unit, meaning

    def describe(self) -> str:
        unit = f" {self.unit}" if self.unit else ""
        if self.kind is int:
            return f"an integer in [{int(self.low)}, {int(self.high)}]{unit}"
        return f"a number in [{self.low:g}, {self.high:g}]{unit}"


# In the order of the record, from the library's one description of the fields (their ranges
# keep a replay or a tuning run sensible).
FIELDS: dict[str, _Field] = {
    f.name: _Field(int if f.integer else float, f.low, f.high, f.unit, f.meaning)
    for f in CONFIG_FIELDS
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


def read_config_values(path: str | os.PathLike[str]) -> dict[str, int | float]:
    """The checked fields a JSON configuration file sets (see the module's docstring). Raises
    ConfigError, with the file's name, for unreadable or malformed files and bad keys or
    values."""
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
    except RecursionError:
        raise ConfigError(f"{name}: not a configuration: nested too deeply") from None
    except ValueError as error:
        # The decoder's own limits, such as an integer of more digits than Python converts.
        raise ConfigError(f"{name}: not valid JSON: {error}") from None
    try:
        if not isinstance(values, Mapping):
            raise ConfigError("a configuration must be a JSON object of LocalizationConfig "
                              f"fields, not {type(values).__name__}")
        return {str(key): _checked(str(key), value) for key, value in values.items()}
    except ConfigError as error:
        raise ConfigError(f"{name}: {error}") from None


def load_config(path: str | os.PathLike[str],
                base: LocalizationConfig | None = None) -> LocalizationConfig:
    """Reads a JSON configuration file (see the module's docstring) over base (default: the
    defaults). Raises like read_config_values."""
    return config_from_dict(read_config_values(path), base)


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
