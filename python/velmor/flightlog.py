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
import json
import math
import os
from typing import Any, Iterator

import numpy as np

__all__ = ["Flight", "FlightLogError", "Observation", "SurfaceReading", "read_flight"]

# The format versions whose input channels this reader knows. Version 2 (a recording of the
# estimator) adds each timed input's time on the odometry's clock: an observation's is when it
# was captured.
READ_VERSIONS = (1, 2)
_WANTED = ("config", "map", "odometry", "observation", "estimate", "truth", "gap")
TIMING_TOPIC = "/localization/timing"  # version 2; velmor.record.TOPICS does not name it


class FlightLogError(ValueError):
    """The file is no readable localization recording; the message names the file and why."""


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

    def fixes(self) -> list[Observation]:
        """The observations that fix at least one axis (start-zone snaps, wall contacts,
        camera fixes), in order."""
        return [o for o in self.observations if o.is_fix]

    @property
    def has_truth(self) -> bool:
        return len(self.truth_times_ns) > 0


def _number(value: Any) -> float:
    # Non-finite values are written as the strings "inf", "-inf", "nan" and "-nan".
    return float(value)


def _pose(d: dict[str, Any]) -> tuple[float, float, float]:
    return _number(d["x"]), _number(d["y"]), _number(d["heading"])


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


def _table(document: dict[str, Any]) -> Any:
    if not document.get("present"):
        return None
    from velmor.map import MapSegment, SegmentKind, WorldMap

    table = WorldMap()
    table.width_cm = float(document["width_cm"])
    table.height_cm = float(document["height_cm"])
    table.segments = [MapSegment(SegmentKind.WALL if s["kind"] == "wall" else SegmentKind.LINE,
                                 float(s["start_x"]), float(s["start_y"]), float(s["end_x"]),
                                 float(s["end_y"]), float(s["width_cm"]))
                      for s in document["segments"]]
    return table


def read_flight(path: str | os.PathLike[str]) -> Flight:
    """Reads the input channels of a recording. Raises OSError for an unreadable file and
    FlightLogError for one that is not a localization recording this build reads."""
    from velmor.record import TOPICS

    path = os.fspath(path)
    _check_readable(path)
    names = {TOPICS[key]: key for key in _WANTED}
    names[TIMING_TOPIC] = "timing"
    timing: dict[tuple[int, str], int] = {}
    config: dict[str, Any] = {}
    version = 0
    table = None
    odometry: list[tuple[int, int, float, float, float]] = []
    observations: list[Observation] = []
    estimates: list[tuple[int, int, float, float, float]] = []
    truth: list[tuple[int, float, float, float]] = []
    gap_after = None
    try:
        for topic, time_ns, payload in _messages(path):
            kind = names.get(topic)
            if kind is None:
                continue
            d = json.loads(payload)
            if kind == "odometry":
                odometry.append((int(d["sequence"]), time_ns, *_pose(d["reading"])))
            elif kind == "observation":
                o = d["observation"]
                surface = tuple(SurfaceReading(m["kind"], _number(m["forward_cm"]),
                                               _number(m["strafe_cm"]), bool(m["detected"]),
                                               _number(m["sigma_cm"]))
                                for m in o["surface_measurements"])
                sigma = tuple(_number(s) for s in o["sigma"])
                reading = None if d.get("reading") is None else _pose(d["reading"])
                observations.append(Observation(int(d["sequence"]), time_ns, _pose(o["pose"]),
                                                sigma, surface,  # type: ignore[arg-type]
                                                reading))
            elif kind == "estimate":
                estimates.append((int(d["sequence"]), time_ns, *_pose(d["estimate"])))
            elif kind == "truth":
                truth.append((time_ns, *_pose(d["pose"])))
            elif kind == "config":
                version = int(d["format_version"])
                if version not in READ_VERSIONS:
                    raise FlightLogError(
                        f"{path}: the recording is in format version {version}; this reader "
                        f"reads version {', '.join(map(str, READ_VERSIONS))}")
                config = dict(d.get("config", {}))
            elif kind == "map":
                table = _table(d)
            elif kind == "timing":
                timing[(int(d["sequence"]), str(d["input"]))] = int(d["time_ns"])
            elif kind == "gap" and gap_after is None:
                gap_after = int(d["after_sequence"])
    except FlightLogError:
        raise
    except (KeyError, TypeError, ValueError) as error:
        raise FlightLogError(f"{path}: a message of this recording does not read: "
                             f"{type(error).__name__}: {error}") from None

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
        gap_after=gap_after, odometry_clock_ns=odometry_clock)
