"""The figures of a replay as a JSON-ready dict: what was reproduced, where the first
difference is, how far a changed configuration moved the estimates, and the errors against
the ground truth where the recording has it."""

from __future__ import annotations

import math
import os
from typing import Any

import numpy as np

from velmor.config import config_to_dict
from velmor.metrics import align_to_truth, error_stats, pose_errors
from velmor.record import ReplayResult


def _pose(row: Any) -> dict[str, float]:
    if hasattr(row, "x"):
        x, y, heading = row.x, row.y, row.heading
    else:
        x, y, heading = row
    return {"x": float(x), "y": float(y), "heading": float(heading)}


def truth_errors(times_ns: np.ndarray, poses: np.ndarray, truth_times_ns: np.ndarray,
                 truth: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Errors of poses against the ground truth, scored as velmor.metrics scores every tool:
    each truth sample against the latest pose at or before it. Returns (indices of the
    scored truth samples, position error in m, wrapped heading error in rad)."""
    scored, paired = align_to_truth(times_ns, poses, truth_times_ns, truth)
    if not len(scored):
        return scored, np.empty(0), np.empty(0)
    position, heading = pose_errors(paired, np.asarray(truth)[scored])
    return scored, position, heading


def changed_fields(result: ReplayResult) -> dict[str, dict[str, float]]:
    """The configuration fields the replay changed: {field: {"recorded": a, "replayed": b}}."""
    recorded, replayed = config_to_dict(result.recorded_config), config_to_dict(result.config)
    return {key: {"recorded": recorded[key], "replayed": replayed[key]}
            for key in recorded if recorded[key] != replayed[key]}


def summarize(result: ReplayResult, path: str | os.PathLike[str],
              wall_s: float | None = None) -> dict[str, Any]:
    """Everything the command line prints, as a JSON-ready dict. Wall-clock figures (which
    differ from run to run) sit under "wall" only."""
    times = result.times_ns
    duration_s = float(times[-1] - times[0]) / 1e9 if len(times) > 1 else 0.0
    first = result.first_difference
    first_summary = None
    if first is not None:
        matches = result.matches
        index = int(np.argmin(matches)) if len(matches) else 0
        first_summary = {
            "sequence": int(first.sequence),
            "input": first.input,
            "log_time_s": round(float(times[index] - times[0]) / 1e9, 9) if len(times) else 0.0,
            "recorded": _pose((first.recorded.x, first.recorded.y, first.recorded.heading)),
            "replayed": _pose((first.replayed.x, first.replayed.y, first.replayed.heading)),
        }
    summary: dict[str, Any] = {
        "file": os.fspath(path),
        "format_version": result.format_version,
        "duration_s": round(duration_s, 6),
        "odometry_inputs": int(result.odometry_inputs),
        "observation_inputs": int(result.observation_inputs),
        "estimates_compared": int(result.estimates_compared),
        "estimates_matched": int(result.estimates_matched),
        "all_matched": bool(result.all_matched),
        "first_difference": first_summary,
        "rejected_observations": int(result.rejected_observations),
        "gap": None if result.gap is None else {"after_sequence": int(result.gap.after_sequence),
                                                "dropped": int(result.gap.dropped),
                                                "marked": bool(result.gap_marked)},
        "verdict": result.verdict,
        "complete": bool(result.complete),
        "last_sequence": int(result.last_sequence),
        "duplicate_inputs": int(result.duplicate_inputs),
        "reordered_inputs": int(result.reordered_inputs),
        "inputs_not_replayed": int(result.inputs_not_replayed),
        "unverified_inputs": int(result.unverified_inputs),
        "truncated_at": None if result.truncated_at is None else int(result.truncated_at),
        "config_replaced": bool(result.config_replaced),
        "recorded_config": config_to_dict(result.recorded_config),
        "config": config_to_dict(result.config),
        "changed_fields": changed_fields(result),
        "differences": {
            "position_max_cm": result.max_position_difference_m * 100.0,
            "position_rms_cm": result.rms_position_difference_m * 100.0,
            "heading_max_deg": math.degrees(result.max_heading_difference_rad),
        },
        "truth": None,
    }
    truth_times = result.truth_times_ns
    if len(truth_times):
        truth = result.truth
        scores: dict[str, Any] = {"samples": int(len(truth_times))}
        for name, poses in (("recorded", result.recorded), ("replayed", result.replayed)):
            scored, position, heading = truth_errors(times, poses, truth_times, truth)
            scores[name] = error_stats(position, heading) if len(scored) else None
        summary["truth"] = scores
    if wall_s is not None:
        summary["wall"] = {
            "replay_s": round(wall_s, 4),
            "realtime_ratio": round(duration_s / max(wall_s, 1e-9), 1),
        }
    return summary


def truth_free_summary(result: ReplayResult, path: str | os.PathLike[str]) -> dict[str, Any]:
    """The truth-free scores (velmor.innovations) of the recorded and the replayed estimates.
    Raises velmor.flightlog.FlightLogError for a file whose inputs do not read."""
    from velmor.flightlog import read_flight
    from velmor.innovations import truth_free_score

    flight = read_flight(path)
    return {name: truth_free_score(flight, result.sequences, poses)
            for name, poses in (("recorded", result.recorded), ("replayed", result.replayed))}
