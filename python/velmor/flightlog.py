"""The input channels of a flight recording as numpy arrays, for the tools that learn from them
(the truth-free score, the odometry calibration).

velmor.record replays a recording through the filter but hands out estimates only; the
odometry readings and the observations themselves (their poses, sigmas and line readings) are
read here, with the replay's own reader, as JSON of the layouts of the format versions in
READ_VERSIONS; a file of another version is refused by name.

    flight = read_flight("run.mcap")
    flight.odometry_readings      # (N, 3) x m, y m, heading rad, as the odometry reported them
    flight.fixes()                # the observations that fix at least one axis
"""

from __future__ import annotations

import dataclasses
import math
import os
from typing import Any, Iterable, Iterator

import numpy as np

__all__ = ["Flight", "FlightLogError", "Observation", "SurfaceReading", "read_flight"]

# The format versions whose input channels this reader knows. Version 2 (a recording of the
# estimator) adds each timed input's time on the odometry's clock: an observation's is when it
# was captured.
READ_VERSIONS = (1, 2)
_WANTED = ("config", "map", "odometry", "observation", "estimate", "truth", "gap")
TIMING_TOPIC = "/localization/timing"  # version 2; velmor.record.TOPICS does not name it
# Version 2, an odometry with a gyro beside its wheels: each reading's velmor.hal.GyroStep.
GYRO_TOPIC = "/localization/gyro"
# The columns of Flight.gyro, in order.
GYRO_COLUMNS = ("outcome", "interval_s", "wheel_turn", "gyro_turn", "sigma", "disagreement",
                "bias_rad_s", "standing_still")


class FlightLogError(ValueError):
    """The file is no readable localization recording; the message names the file and why
    (the message and the field, for a message that does not read)."""


@dataclasses.dataclass(frozen=True)
class SurfaceReading:
    kind: str  # "line" or "wall"
    forward_cm: float
    strafe_cm: float
    detected: bool
    sigma_cm: float


@dataclasses.dataclass(frozen=True)
class Observation:
    sequence: int
    time_ns: int
    pose: tuple[float, float, float]  # x m, y m, heading rad
    sigma: tuple[float, float, float]  # inf on an axis the observation leaves free
    surface: tuple[SurfaceReading, ...]
    reading: tuple[float, float, float] | None = None  # the odometry reading it re-anchored on
    capture_ns: int | None = None  # when it was captured, on the odometry's clock (version 2)

    @property
    def axes(self) -> tuple[bool, bool, bool]:
        """Which of x, y, heading the observation fixes."""
        return tuple(math.isfinite(s) and s > 0.0 for s in self.sigma)  # type: ignore[return-value]

    @property
    def is_fix(self) -> bool:
        return any(self.axes)


@dataclasses.dataclass
class Flight:
    path: str
    format_version: int
    config: dict[str, Any]
    table: Any  # velmor.map.WorldMap, or None when the filter ran without a map
    odometry_sequences: np.ndarray  # (N,) uint64
    odometry_times_ns: np.ndarray  # (N,) uint64
    odometry_readings: np.ndarray  # (N, 3) float64 of the recorded float32 values
    observations: list[Observation]
    estimate_sequences: np.ndarray
    estimate_times_ns: np.ndarray
    estimates: np.ndarray  # (M, 3): the estimate after each input, as recorded
    truth_times_ns: np.ndarray
    truth: np.ndarray  # (K, 3); empty for a real robot's recording
    gap_after: int | None  # inputs after this sequence were dropped
    # Each odometry reading's time on the odometry's clock (version 2), else empty.
    odometry_clock_ns: np.ndarray = dataclasses.field(default_factory=lambda: np.empty(0))
    # The gyro's record of each odometry reading that has one: its sequence, its log time and
    # the GYRO_COLUMNS (outcome 0 is FUSED); empty without a gyro.
    gyro_sequences: np.ndarray = dataclasses.field(default_factory=lambda: np.empty(0, np.uint64))
    gyro_times_ns: np.ndarray = dataclasses.field(default_factory=lambda: np.empty(0, np.uint64))
    gyro: np.ndarray = dataclasses.field(default_factory=lambda: np.empty((0, 8)))

    def fixes(self) -> list[Observation]:
        """The observations that fix at least one axis (start-zone snaps, wall contacts,
        camera fixes), in order."""
        return [o for o in self.observations if o.is_fix]

    @property
    def has_truth(self) -> bool:
        return len(self.truth_times_ns) > 0


class _Bad(ValueError):
    """A field of one message that does not read; read_flight adds the file and the message."""


_NON_FINITE = {"inf": math.inf, "-inf": -math.inf, "nan": math.nan, "-nan": -math.nan}
_FLOAT_MAX = 3.4028234663852886e38
_UINT64 = 2**64
_INT64 = 2**63


def _at(d: Any, key: str, where: str = "") -> Any:
    name = f"{where}.{key}" if where else key
    if not isinstance(d, dict):
        raise _Bad(f"{where + ': ' if where else ''}expected an object, not {_brief(d)}")
    if key not in d:
        raise _Bad(f"{name}: missing")
    return d[key]


def _brief(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _real(value: Any, name: str, single: bool = False) -> float:
    # Non-finite values are written as the strings "inf", "-inf", "nan" and "-nan".
    if isinstance(value, str) and value in _NON_FINITE:
        return _NON_FINITE[value]
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise _Bad(f"{name}: expected a number, not {_brief(value)}")
    try:
        number = float(value)
    except OverflowError:
        number = math.inf
    # A float field beyond the single range did not come from a float.
    if math.isinf(number) or (single and abs(number) > _FLOAT_MAX):
        raise _Bad(f"{name}: {_brief(value)} is out of range")
    return number


def _uint(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < _UINT64:
        raise _Bad(f"{name}: expected a non-negative integer, not {_brief(value)}")
    return value


def _int(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not -_INT64 <= value < _INT64:
        raise _Bad(f"{name}: expected an integer, not {_brief(value)}")
    return value


def _bool(value: Any, name: str) -> bool:
    if not isinstance(value, bool):
        raise _Bad(f"{name}: expected true or false, not {_brief(value)}")
    return value


def _choice(value: Any, name: str, choices: tuple[str, ...]) -> str:
    if not isinstance(value, str) or value not in choices:
        raise _Bad(f"{name}: expected one of {', '.join(choices)}, not {_brief(value)}")
    return value


def _list(value: Any, name: str) -> list[Any]:
    if not isinstance(value, list):
        raise _Bad(f"{name}: expected an array, not {_brief(value)}")
    return value


def _pose(d: Any, key: str) -> tuple[float, float, float]:
    p = _at(d, key)
    x, y = _real(_at(p, "x", key), f"{key}.x", True), _real(_at(p, "y", key), f"{key}.y", True)
    _real(_at(p, "z", key), f"{key}.z", True)
    return x, y, _real(_at(p, "heading", key), f"{key}.heading", True)


def _finite(pose: tuple[float, ...]) -> bool:
    return all(math.isfinite(v) for v in pose)


# Above this a particle drawn with the sigma leaves the single range: the filter refuses it.
_MAX_SIGMA = 1e37


def _observation(d: Any, time_ns: int) -> Observation:
    o = _at(d, "observation")
    pose = _pose(o, "pose")
    sigma = _list(_at(o, "sigma", "observation"), "observation.sigma")
    if len(sigma) != 3:
        raise _Bad(f"observation.sigma: expected 3 values, not {len(sigma)}")
    sigmas = tuple(_real(s, "observation.sigma") for s in sigma)
    # What the filter refuses, and so no recorder writes: a pose it would use that is not
    # finite, or a sigma it cannot draw with.
    for axis, value, deviation in zip(("x", "y", "heading"), pose, sigmas):
        if math.isfinite(deviation) and not math.isfinite(value):
            raise _Bad(f"observation.pose.{axis}: {value} is not finite but its sigma is")
        if math.isfinite(deviation) and deviation > _MAX_SIGMA:
            raise _Bad(f"observation.sigma: {deviation:g} on {axis} is too large")
    surface = []
    for m in _list(_at(o, "surface_measurements", "observation"),
                   "observation.surface_measurements"):
        where = "observation.surface_measurements"
        surface.append(SurfaceReading(
            _choice(_at(m, "kind", where), f"{where}.kind", ("line", "wall")),
            _real(_at(m, "forward_cm", where), f"{where}.forward_cm", True),
            _real(_at(m, "strafe_cm", where), f"{where}.strafe_cm", True),
            _bool(_at(m, "detected", where), f"{where}.detected"),
            _real(_at(m, "sigma_cm", where), f"{where}.sigma_cm")))
    reading = None if _at(d, "reading") is None else _pose(d, "reading")
    if reading is not None and not _finite(reading):
        reading = None  # the filter does not anchor on it
    return Observation(_uint(_at(d, "sequence"), "sequence"), time_ns, pose,
                       sigmas, tuple(surface), reading)  # type: ignore[arg-type]


def _messages(path: str) -> Iterator[tuple[str, int, bytes]]:
    """(topic, log time ns, payload) of every input message, in file order: read by the
    replay's own reader (velmor.record.read_messages), which leaves the viewer channels out."""
    from velmor.record import FormatError, read_messages

    try:
        yield from read_messages(path)
    except FormatError as error:
        raise FlightLogError(f"{path}: corrupt recording at byte offset {error.offset}: "
                             f"{error}") from None


def _check_readable(path: str) -> None:
    """Refuses, as the replay does, a corrupt file or one without a recorded configuration."""
    from velmor.record import FormatError, ReplayError, recorded_config

    try:
        recorded_config(path)
    except FormatError as error:
        raise FlightLogError(f"{path}: corrupt recording at byte offset {error.offset}: "
                             f"{error}") from None
    except ReplayError as error:
        raise FlightLogError(f"{path}: {error}") from None


def _table(document: Any) -> Any:
    if not _bool(_at(document, "present"), "present"):
        return None
    from velmor.map import MapSegment, SegmentKind, WorldMap

    table = WorldMap()
    table.width_cm = _real(_at(document, "width_cm"), "width_cm", True)
    table.height_cm = _real(_at(document, "height_cm"), "height_cm", True)
    segments = []
    for s in _list(_at(document, "segments"), "segments"):
        kind = _choice(_at(s, "kind", "segments"), "segments.kind", ("line", "wall"))
        ends = [_real(_at(s, key, "segments"), f"segments.{key}", True)
                for key in ("start_x", "start_y", "end_x", "end_y", "width_cm")]
        segments.append(MapSegment(SegmentKind.WALL if kind == "wall" else SegmentKind.LINE,
                                   *ends))
    table.segments = segments
    return table


def read_flight(path: str | os.PathLike[str]) -> Flight:
    """Reads the input channels of a recording. Raises OSError for an unreadable file and
    FlightLogError, naming the file, the message and the field, for one that is not a
    localization recording this build reads: a corrupt container, another format version, a
    message that is not JSON or lacks a field, a field of the wrong type or out of its range
    (a float beyond the single range, a negative sequence), and what the filter refuses and
    so no recorder writes: an odometry reading that is not finite, an observation whose pose
    is not finite on an axis its sigma fixes or whose sigma is too large to draw with. An
    observation's re-anchoring reading that is not finite, which the filter does not anchor
    on, reads as None."""
    path = os.fspath(path)
    _check_readable(path)
    return _flight(path, _messages(path))


def _flight(path: str, messages: Iterable[tuple[str, int, bytes]]) -> Flight:
    """The Flight of messages (topic, log time ns, payload), raising as read_flight does."""
    from velmor.config import parse_json
    from velmor.record import TOPICS

    names = {TOPICS[key]: key for key in _WANTED}
    names[TIMING_TOPIC] = "timing"
    names[GYRO_TOPIC] = "gyro"
    gyro: list[tuple[float, ...]] = []
    timing: dict[tuple[int, str], int] = {}
    config: dict[str, Any] = {}
    version = 0
    table = None
    odometry: list[tuple[int, int, float, float, float]] = []
    observations: list[Observation] = []
    estimates: list[tuple[int, int, float, float, float]] = []
    truth: list[tuple[int, float, float, float]] = []
    gap_after = None
    for index, (topic, time_ns, payload) in enumerate(messages):
        kind = names.get(topic)
        if kind is None:
            continue
        where = f"{path}: the {kind} message at log time {time_ns} ns (message {index})"
        d = parse_json(payload, FlightLogError, where)
        try:
            if kind == "odometry":
                reading = _pose(d, "reading")
                if not _finite(reading):
                    # The filter skips such a reading, so no recorder writes one.
                    raise _Bad(f"reading: {reading} is not finite")
                odometry.append((_uint(_at(d, "sequence"), "sequence"), time_ns, *reading))
            elif kind == "observation":
                observations.append(_observation(d, time_ns))
            elif kind == "estimate":
                _choice(_at(d, "input"), "input", ("odometry", "observation"))
                estimates.append((_uint(_at(d, "sequence"), "sequence"), time_ns,
                                  *_pose(d, "estimate")))
            elif kind == "truth":
                truth.append((time_ns, *_pose(d, "pose")))
            elif kind == "config":
                version = _int(_at(d, "format_version"), "format_version")
                if version not in READ_VERSIONS:
                    raise FlightLogError(
                        f"{path}: the recording is in format version {version}; this reader "
                        f"reads version {', '.join(map(str, READ_VERSIONS))}")
                values = d.get("config", {})
                if not isinstance(values, dict):
                    raise _Bad(f"config: expected an object, not {_brief(values)}")
                config = dict(values)
            elif kind == "map":
                table = _table(d)
            elif kind == "timing":
                sequence = _uint(_at(d, "sequence"), "sequence")
                timing[(sequence, _choice(_at(d, "input"), "input",
                                          ("odometry", "observation")))] = \
                    _int(_at(d, "time_ns"), "time_ns")
            elif kind == "gyro":
                gyro.append((_uint(_at(d, "sequence"), "sequence"), time_ns,
                             _uint(_at(d, "outcome"), "outcome"),
                             *(_real(_at(d, c), c) for c in GYRO_COLUMNS[1:-1]),
                             float(_bool(_at(d, "standing_still"), "standing_still"))))
            elif kind == "gap":
                after = _uint(_at(d, "after_sequence"), "after_sequence")
                _uint(_at(d, "dropped"), "dropped")
                if gap_after is None:
                    gap_after = after
        except _Bad as error:
            raise FlightLogError(f"{where}: {error}") from None

    def table_of(rows: list[tuple], width: int) -> np.ndarray:
        return np.array(rows, dtype=np.float64).reshape(-1, width)

    if timing:
        observations = [dataclasses.replace(o, capture_ns=timing.get((o.sequence, "observation")))
                        for o in observations]
    clock = [timing.get((r[0], "odometry")) for r in odometry]
    odometry_clock = (np.array(clock, dtype=np.int64) if clock and None not in clock
                      else np.empty(0, dtype=np.int64))
    odo = table_of(odometry, 5)
    est = table_of(estimates, 5)
    tru = table_of(truth, 4)
    return Flight(
        path=path, format_version=version, config=config, table=table,
        odometry_sequences=np.array([r[0] for r in odometry], dtype=np.uint64),
        odometry_times_ns=np.array([r[1] for r in odometry], dtype=np.uint64),
        odometry_readings=odo[:, 2:],
        observations=observations,
        estimate_sequences=np.array([r[0] for r in estimates], dtype=np.uint64),
        estimate_times_ns=np.array([r[1] for r in estimates], dtype=np.uint64),
        estimates=est[:, 2:],
        truth_times_ns=np.array([r[0] for r in truth], dtype=np.uint64),
        truth=tru[:, 1:],
        gap_after=gap_after, odometry_clock_ns=odometry_clock,
        gyro_sequences=np.array([r[0] for r in gyro], dtype=np.uint64),
        gyro_times_ns=np.array([r[1] for r in gyro], dtype=np.uint64),
        gyro=np.array([r[2:] for r in gyro], dtype=np.float64).reshape(-1, 8))
