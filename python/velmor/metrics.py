"""Errors of pose estimates against the ground truth, and their statistics.

The simulator, the replay and the tuning search all score with these functions, so one run
gives one figure wherever it is scored. Poses are rows of x (m), y (m) and heading (rad),
compared as the filter stores them: rounded to float32, which is also how a recording keeps
them. Statistics are reported in cm and degrees.
"""

from __future__ import annotations

import math
from typing import TypedDict

import numpy as np

__all__ = ["ErrorStats", "align_to_truth", "error_stats", "pose_errors", "wrap"]


class ErrorStats(TypedDict):
    position_rmse_cm: float
    position_max_cm: float
    final_position_cm: float
    heading_rmse_deg: float
    heading_max_deg: float


def wrap(angles: np.ndarray) -> np.ndarray:
    """Angles wrapped into [-pi, pi)."""
    return np.remainder(np.asarray(angles, dtype=np.float64) + math.pi, 2.0 * math.pi) - math.pi


def _as_stored(poses: np.ndarray) -> np.ndarray:
    rows = np.asarray(poses, dtype=np.float32).astype(np.float64)
    if rows.ndim != 2 or rows.shape[1] != 3:
        raise ValueError(f"expected poses as rows of x, y, heading, not shape {rows.shape}")
    return rows


def pose_errors(poses: np.ndarray, truth: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Position error (m) and wrapped heading error (rad, pose minus truth) of each row."""
    estimate, reference = _as_stored(poses), _as_stored(truth)
    if estimate.shape != reference.shape:
        raise ValueError(f"{len(estimate)} poses against {len(reference)} truth rows")
    position = np.hypot(estimate[:, 0] - reference[:, 0], estimate[:, 1] - reference[:, 1])
    return position, wrap(estimate[:, 2] - reference[:, 2])


def align_to_truth(times_ns: np.ndarray, poses: np.ndarray, truth_times_ns: np.ndarray,
                   truth: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Pairs every truth sample with the latest pose stamped at or before it (the estimate the
    robot held then): returns the indices of the truth samples that have one, and those
    poses. A simulator stamps the truth of a step with the step's time, so each sample meets
    the estimate after all of that step's inputs, as the simulator itself scores it."""
    times_ns, truth_times_ns = np.asarray(times_ns), np.asarray(truth_times_ns)
    if len(times_ns) == 0 or len(truth_times_ns) == 0:
        return np.empty(0, dtype=np.int64), np.empty((0, 3))
    at = np.searchsorted(times_ns, truth_times_ns, side="right") - 1
    scored = np.nonzero(at >= 0)[0]
    return scored, np.asarray(poses)[at[scored]]


def error_stats(position_m: np.ndarray, heading_rad: np.ndarray) -> ErrorStats:
    """RMSE, maximum and final value of the position error in cm, RMSE and largest magnitude of
    the heading error in degrees. Raises ValueError for no samples."""
    position_m, heading_rad = np.asarray(position_m), np.asarray(heading_rad)
    if len(position_m) == 0:
        raise ValueError("no samples to score")
    return {
        "position_rmse_cm": float(np.sqrt(np.mean(position_m ** 2))) * 100.0,
        "position_max_cm": float(np.max(position_m)) * 100.0,
        "final_position_cm": float(position_m[-1]) * 100.0,
        "heading_rmse_deg": math.degrees(float(np.sqrt(np.mean(heading_rad ** 2)))),
        "heading_max_deg": math.degrees(float(np.max(np.abs(heading_rad)))),
    }
