"""LocalizationConfig from and to JSON-like dicts, with every key, type and range checked.

A configuration file is a JSON object whose keys are LocalizationConfig fields; fields it
leaves out keep the base configuration's values (the defaults unless a base is given):

    {"particle_count": 256, "process_heading_noise_rad": 0.005}

Unknown keys, wrong types and out-of-range values raise ConfigError naming the key.

Also here: the estimator options file loader (load_estimator_options) and the one JSON reader
every file loader of the package uses (read_json, parse_json), which refuses what Python's
json module lets through or turns into other errors: nesting deeper than MAX_JSON_DEPTH,
NaN and Infinity, numbers beyond the double range, integers of more digits than Python
converts, keys given twice and text that is not UTF-8.
"""

from __future__ import annotations

import json
import math
import os
import re
from typing import Any, Callable, Mapping

from velmor.filter import CONFIG_FIELDS
from velmor.localization import LocalizationConfig

__all__ = ["ConfigError", "FIELDS", "MAX_JSON_DEPTH",
           "config_from_dict", "config_to_dict", "load_config", "load_estimator_options",
           "parse_assignment", "parse_json", "read_config_values", "read_json"]

# Deeper than any file or message of ours (the deepest, a recorded observation, has 4 levels),
# and far from the interpreter's recursion limit, which the json module would otherwise hit.
MAX_JSON_DEPTH = 64


class ConfigError(ValueError):
    """A configuration key, value or file that cannot be used; the message names the key."""


class _Refused(ValueError):
    """What the JSON reader's hooks raise; parse_json turns it into the caller's error."""


def _constant(name: str) -> Any:
    raise _Refused(f"{name} is not a JSON number")


def _float(text: str) -> float:
    value = float(text)
    if math.isinf(value):
        raise _Refused(f"{text} is beyond the range of a double")
    return value


def _unique(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for key, value in pairs:
        if key in out:
            raise _Refused(f"key {key!r} is given twice")
        out[key] = value
    return out


_STRING = re.compile(r'"(?:[^"\\]|\\.)*"', re.DOTALL)
_BRACKET = re.compile(r"[\[\]{}]")


def _too_deep(text: str) -> bool:
    if text.count("[") + text.count("{") <= MAX_JSON_DEPTH:
        return False
    depth = 0
    for bracket in _BRACKET.finditer(_STRING.sub("", text)):
        depth += 1 if bracket.group() in "[{" else -1
        if depth > MAX_JSON_DEPTH:
            return True
    return False


def _parse(text: str | bytes) -> tuple[Any, str | None]:
    """(document, None), or (None, what is wrong with text)."""
    try:
        if isinstance(text, (bytes, bytearray, memoryview)):
            text = bytes(text).decode("utf-8")
        if _too_deep(text):
            return None, f"nested too deeply (more than {MAX_JSON_DEPTH} levels)"
        return json.loads(text, parse_constant=_constant, parse_float=_float,
                          object_pairs_hook=_unique), None
    except UnicodeDecodeError as fault:
        return None, f"not UTF-8 text: {fault.reason}"
    except json.JSONDecodeError as fault:
        return None, f"not valid JSON: line {fault.lineno} column {fault.colno}: {fault.msg}"
    except RecursionError:
        return None, "nested too deeply"
    except ValueError as fault:
        # Ours above, or the decoder's own limits, such as an integer of more digits than
        # Python converts.
        return None, f"not valid JSON: {fault}"


def parse_json(text: str | bytes, error: type[Exception] = ConfigError,
               where: str = "") -> Any:
    """The JSON document in text (bytes are read as UTF-8). Raises error, its message
    "<where>: <problem>" (the problem alone without where), for text that is not UTF-8 or
    not JSON, nested more than MAX_JSON_DEPTH deep, with NaN, Infinity or a number beyond the
    double range, an integer of more digits than Python converts, or a key given twice in one
    object."""
    document, problem = _parse(text)
    if problem is not None:
        raise error(f"{where}: {problem}" if where else problem)
    return document


def read_json(path: str | os.PathLike[str], error: type[Exception] = ConfigError,
              what: str = "") -> Any:
    """The JSON document in the file at path, read as parse_json reads text. Raises error for
    a file that cannot be read or does not parse, with the message "<path>: cannot read:
    <why>" or "<path>: <problem>"; given what (such as "route"), "cannot read <what> <path>:
    <why>" or "<what> <path> is <problem>"."""
    name = os.fspath(path)
    try:
        with open(name, "rb") as stream:
            data = stream.read()
    except OSError as fault:
        why = fault.strerror or str(fault)
        raise error(f"cannot read {what} {name}: {why}" if what else
                    f"{name}: cannot read: {why}") from None
    document, problem = _parse(data)
    if problem is not None:
        raise error(f"{what} {name} is {problem}" if what else f"{name}: {problem}")
    return document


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
        try:
            value = float(value)
        except OverflowError:
            raise ConfigError(f"{key}: {value!r} is out of range: must be "
                              f"{field.describe()}") from None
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
    values = read_json(name)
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


def _option_value(name: str, default: Any, low: float, high: float, value: Any) -> Any:
    """value for the EstimatorOptions field name, whose default tells its kind: a flag must
    be true or false, a choice or a count an integer, anything else a finite number; all
    within the field's range."""
    where = f"options.{name}"
    if isinstance(default, bool):
        if not isinstance(value, bool):
            raise ConfigError(f"{where}: must be true or false, not {value!r}")
        return value
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ConfigError(f"{where}: must be a number in [{low:g}, {high:g}], not {value!r}")
    if isinstance(default, float):
        try:
            value = float(value)
        except OverflowError:
            raise ConfigError(f"{where}: {value!r} is out of range [{low:g}, {high:g}]") from None
    elif not isinstance(value, int):
        raise ConfigError(f"{where}: must be an integer in [{low:g}, {high:g}], not {value!r}")
    if not low <= value <= high:
        raise ConfigError(f"{where}: {value!r} is out of range [{low:g}, {high:g}]")
    return value


def load_estimator_options(path: str | os.PathLike[str] | None = None) -> Any:
    """The estimator's options (velmor.estimator.EstimatorOptions) from the "options" object
    of a JSON file, {"options": {"field": value, ...}}. A file holds what a team changes:
    every field it leaves out takes its recommended value (EstimatorOptions()), so an empty
    "options" object is the recommended estimator. Without a path, the recommended options.
    Raises ConfigError naming the file, and the field where one is at fault, for a file that
    cannot be read or is not such a document, an unknown field, a value of the wrong type
    (a flag must be true or false, a choice or a count an integer) or out of its range."""
    from velmor.estimator import EstimatorOptions
    from velmor.filter import OPTION_FIELDS

    if path is None:
        return EstimatorOptions()
    name = os.fspath(path)
    document = read_json(name)
    values = document.get("options") if isinstance(document, dict) else None
    if not isinstance(values, dict):
        raise ConfigError(f"{name}: expected an object with an \"options\" object of "
                          "EstimatorOptions fields")
    defaults = EstimatorOptions()
    fields = {f.name: f for f in OPTION_FIELDS}
    checked = {}
    try:
        for key, value in values.items():
            field = fields.get(key)
            if field is None:
                raise ConfigError(f"options.{key}: not an EstimatorOptions field (known: "
                                  f"{', '.join(fields)})")
            checked[key] = _option_value(key, getattr(defaults, key), field.low, field.high,
                                         value)
        return EstimatorOptions(**checked)
    except (ConfigError, ValueError, TypeError, RuntimeError) as error:
        # The options' own checks (validate()) cover what one field alone cannot say, such as
        # min_particles above max_particles.
        raise ConfigError(f"{name}: {error}") from None
