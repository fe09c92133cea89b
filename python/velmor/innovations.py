"""A score of an estimate without ground truth: how well it agreed with the recording's own
absolute fixes and line readings.

Innovations. For every observation that fixes an axis (a start-zone snap, a wall contact, a
camera fix), the estimate held just before it is compared with it on the axes it fixes, each
difference in units of the fix's sigma on that axis. A filter that tracks well reaches each
fix close to it; one that drifts or overreacts meets its fixes far off.

Line consistency. For every line reading, the map says whether the sensor would sit on a line
at the estimate held just before it; a reading the estimate cannot explain (a line seen where
the estimate has none, or none seen where it has one) counts as a mismatch. Only readings where
the sensor saw a line or the estimate puts it on one count: the empty floor agrees with any
estimate.

    score = RMS normalised innovation + LINE_WEIGHT x mismatched share of the line readings

Lower is better; it ranks configurations of one recording like the error against the truth
does (bench/truth_free_rank.py measures how closely).
"""

from __future__ import annotations

import dataclasses
import math
from typing import Any

import numpy as np

from velmor.flightlog import Flight

__all__ = ["LINE_WEIGHT", "Innovations", "innovations", "line_consistency", "truth_free_score"]

# One mismatched line reading in ten weighs as much as one sigma of RMS innovation.
LINE_WEIGHT = 10.0


@dataclasses.dataclass
class Innovations:
    """The fixes of a recording against the estimate held just before each."""

    times_ns: np.ndarray  # (F,)
    sequences: np.ndarray  # (F,)
    normalised: np.ndarray  # (F, 3): (fix - estimate) / sigma on x, y, heading; NaN where free

    def rms(self) -> float:
        values = self.normalised[np.isfinite(self.normalised)]
        return float(np.sqrt(np.mean(values ** 2))) if len(values) else math.nan


def _before(sequences: np.ndarray, sequence: int) -> int:
    """Index of the estimate made just before input `sequence`, or -1 when there is none (the
    first input, or one past the end of a replay that stopped at a gap)."""
    at = int(np.searchsorted(sequences, sequence, side="left")) - 1
    if at < 0 or int(sequences[at]) != sequence - 1:
        return -1
    return at


def innovations(flight: Flight, sequences: np.ndarray, poses: np.ndarray) -> Innovations:
    """The normalised innovations of every fix of flight (the first one, which meets no
    estimate yet, is left out) against the estimates poses (rows x, y, heading after the input
    of the same row of sequences: a recording's own or a replay's)."""
    sequences = np.asarray(sequences, dtype=np.uint64)
    poses = np.asarray(poses, dtype=np.float64)
    times, seqs, rows = [], [], []
    for fix in flight.fixes():
        at = _before(sequences, fix.sequence)
        if at < 0:
            continue
        x, y, heading = poses[at]
        difference = np.array([fix.pose[0] - x, fix.pose[1] - y,
                               math.remainder(fix.pose[2] - heading, 2.0 * math.pi)])
        sigma = np.array(fix.sigma, dtype=np.float64)
        row = np.full(3, np.nan)
        fixed = np.isfinite(sigma) & (sigma > 0.0)
        row[fixed] = difference[fixed] / sigma[fixed]
        times.append(fix.time_ns)
        seqs.append(fix.sequence)
        rows.append(row)
    return Innovations(np.array(times, dtype=np.uint64), np.array(seqs, dtype=np.uint64),
                       np.array(rows, dtype=np.float64).reshape(-1, 3))


def line_consistency(flight: Flight, sequences: np.ndarray,
                     poses: np.ndarray) -> tuple[int, int]:
    """(mismatched, counted) line readings of flight against the estimates held just before
    them; (0, 0) for a recording without a map or line readings."""
    table = flight.table
    if table is None:
        return 0, 0
    from velmor.map import SegmentKind, SensorOffset

    sequences = np.asarray(sequences, dtype=np.uint64)
    poses = np.asarray(poses, dtype=np.float64)
    mismatched = counted = 0
    offsets: dict[tuple[float, float], Any] = {}
    for observation in flight.observations:
        lines = [m for m in observation.surface if m.kind == "line"]
        if not lines:
            continue
        at = _before(sequences, observation.sequence)
        if at < 0:
            continue
        x, y, heading = poses[at]
        for m in lines:
            key = (m.forward_cm, m.strafe_cm)
            offset = offsets.get(key)
            if offset is None:
                offset = offsets[key] = SensorOffset(m.forward_cm, m.strafe_cm)
            on = table.probe_sensor(SegmentKind.LINE, x * 100.0, y * 100.0, heading, offset).on
            if on or m.detected:
                counted += 1
                mismatched += on != m.detected
    return mismatched, counted


def truth_free_score(flight: Flight, sequences: np.ndarray, poses: np.ndarray,
                     line_weight: float = LINE_WEIGHT) -> dict[str, float]:
    """The truth-free score of the estimates poses on flight, with its parts: fixes (how many
    were scored), innovation_rms (in sigmas), line_readings (counted), line_mismatch (their
    mismatched share) and score. A recording with no fix after the first scores on its line
    readings alone, and one with neither scores NaN."""
    found = innovations(flight, sequences, poses)
    rms = found.rms()
    mismatched, counted = line_consistency(flight, sequences, poses)
    share = mismatched / counted if counted else math.nan
    parts = [v for v in (rms, line_weight * share) if math.isfinite(v)]
    return {"fixes": int(len(found.times_ns)), "innovation_rms": rms, "line_readings": counted,
            "line_mismatch": share, "score": float(sum(parts)) if parts else math.nan}
