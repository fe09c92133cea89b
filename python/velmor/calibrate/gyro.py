"""The gyro's scale from recordings of an odometry with a gyro beside its wheels: how much
the calibrated gyro's turns (the recording's gyro channel) overstate or understate the true
turns, measured against the ground truth of a simulated recording, or else against the
heading of the fixes a robot met (wall contacts, camera fixes)."""

from __future__ import annotations

import dataclasses
import math
from typing import Sequence

import numpy as np

from .model import CalibrationError

FUSED = 0
MIN_TURNED_RAD = 2.0 * math.pi  # less turning than a full turn cannot tell a scale apart
TRUTH_WINDOW_NS = 500_000_000


@dataclasses.dataclass(frozen=True)
class GyroScale:
    """reported / true rotation of the gyro as the recordings' calibration left it: multiply
    the GyroCalibration.scale they ran with by it."""

    scale: float
    sigma: float  # its standard error
    windows: int  # intervals between reference headings that were fitted
    turned_rad: float  # the true turn they add up to, in magnitude
    reference: str  # "truth" or "fixes"


def _wrap(angle: float) -> float:
    return (angle + math.pi) % (2.0 * math.pi) - math.pi


def _references(flight) -> tuple[np.ndarray, np.ndarray, str]:
    if flight.has_truth:
        times = flight.truth_times_ns.astype(np.int64)
        keep = np.concatenate(([True], np.diff(times // TRUTH_WINDOW_NS) > 0))
        return times[keep], flight.truth[keep, 2], "truth"
    fixes = [o for o in flight.fixes() if o.axes[2]]
    return (np.array([o.time_ns for o in fixes], dtype=np.int64),
            np.array([o.pose[2] for o in fixes]), "fixes")


def fit_gyro_scale(flights: Sequence) -> GyroScale:
    """The gyro's scale fitted to flights (velmor.flightlog.Flight). Raises CalibrationError
    when they hold no gyro channel or turn too little between their reference headings."""
    gyro_turns, true_turns, kinds = [], [], set()
    for flight in flights:
        if len(flight.gyro) == 0:
            continue
        times, headings, kind = _references(flight)
        kinds.add(kind)
        steps = flight.gyro_times_ns.astype(np.int64)
        for k in range(1, len(times)):
            inside = (steps > times[k - 1]) & (steps <= times[k])
            if not inside.any() or np.any(flight.gyro[inside, 0] != FUSED):
                continue  # a fallback's turn is the wheels': not the gyro's to fit
            turned = float(np.sum(flight.gyro[inside, 3]))
            change = _wrap(float(headings[k] - headings[k - 1]))
            true = change + 2.0 * math.pi * round((turned - change) / (2.0 * math.pi))
            gyro_turns.append(turned)
            true_turns.append(true)
    if not gyro_turns:
        raise CalibrationError("the recordings hold no gyro channel with reference headings "
                               "(ground truth or heading fixes) around its fused steps")
    g, t = np.array(gyro_turns), np.array(true_turns)
    turned = float(np.sum(np.abs(t)))
    if turned < MIN_TURNED_RAD:
        raise CalibrationError(f"the recordings turn {turned:.2f} rad between their reference "
                               f"headings: at least {MIN_TURNED_RAD:.2f} needed for the gyro's "
                               "scale")
    scale = float(np.dot(g, t) / np.dot(t, t))
    residual = g - scale * t
    dof = max(len(t) - 1, 1)
    sigma = float(math.sqrt(np.dot(residual, residual) / dof / np.dot(t, t)))
    return GyroScale(scale, sigma, len(t), turned, "truth" if kinds == {"truth"} else "fixes")
