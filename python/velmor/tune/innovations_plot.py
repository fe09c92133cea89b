"""The picture of a truth-free search: over one recording's time, how far the estimate was from
each fix in its sigmas, and the share of line readings it could not explain, with the starting
and the recommended configuration (replays of the same inputs)."""

from __future__ import annotations

from pathlib import Path
from typing import Any, Sequence

import numpy as np

from velmor.innovations import innovations, line_consistency
from velmor.plotting import BEST_COLOUR, START_COLOUR, pyplot, save

WINDOW_S = 2.0  # line mismatches are shown per window of this many seconds


def _mismatch_over_time(flight: Any, sequences: np.ndarray, poses: np.ndarray,
                        t0: float) -> tuple[np.ndarray, np.ndarray]:
    """Share of mismatched line readings per WINDOW_S window: (window centres s, shares)."""
    end = max(float(o.time_ns) for o in flight.observations) / 1e9 - t0
    edges = np.arange(0.0, end + WINDOW_S, WINDOW_S)
    centres, shares = [], []
    for low, high in zip(edges[:-1], edges[1:]):
        window = _window(flight, t0 + low, t0 + high)
        mismatched, counted = line_consistency(window, sequences, poses)
        if counted:
            centres.append(0.5 * (low + high))
            shares.append(100.0 * mismatched / counted)
    return np.array(centres), np.array(shares)


def _window(flight: Any, start_s: float, end_s: float) -> Any:
    """flight with only the observations made in [start_s, end_s)."""
    import dataclasses

    kept = [o for o in flight.observations if start_s <= o.time_ns / 1e9 < end_s]
    return dataclasses.replace(flight, observations=kept)


def plot(path: str | Path, flight: Any, runs: Sequence[tuple[str, np.ndarray, np.ndarray]]) -> None:
    """Writes the picture to path. runs: (label, sequences, poses) of each replay, the starting
    configuration's first."""
    plt = pyplot()
    times = flight.estimate_times_ns
    t0 = float(times[0]) / 1e9 if len(times) else 0.0
    fig, (ax_pos, ax_head, ax_line) = plt.subplots(3, 1, figsize=(10, 9), sharex=True)
    colours = (START_COLOUR, BEST_COLOUR)
    for (label, sequences, poses), colour in zip(runs, colours):
        found = innovations(flight, sequences, poses)
        t = found.times_ns.astype(np.float64) / 1e9 - t0
        n = found.normalised
        position = np.sqrt(np.nansum(n[:, :2] ** 2, axis=1))
        has_position = np.isfinite(n[:, :2]).any(axis=1)
        has_heading = np.isfinite(n[:, 2])
        rms = found.rms()
        ax_pos.plot(t[has_position], position[has_position], "o-", color=colour, ms=4, lw=1.0,
                    label=f"{label} (RMS innovation {rms:.2f} sigma)")
        ax_head.plot(t[has_heading], np.abs(n[has_heading, 2]), "o-", color=colour, ms=4,
                     lw=1.0, label=label)
        centres, shares = _mismatch_over_time(flight, sequences, poses, t0)
        mismatched, counted = line_consistency(flight, sequences, poses)
        share = 100.0 * mismatched / counted if counted else float("nan")
        ax_line.step(centres, shares, where="mid", color=colour, lw=1.2,
                     label=f"{label} ({share:.1f} % overall)")
    ax_pos.set_ylabel("position innovation [sigma]")
    ax_head.set_ylabel("|heading innovation| [sigma]")
    ax_line.set_ylabel(f"line mismatches [%] per {WINDOW_S:g} s")
    ax_line.set_xlabel("time into the recording [s]")
    for ax in (ax_pos, ax_head, ax_line):
        ax.set_ylim(bottom=0)
        ax.grid(alpha=0.3)
        ax.legend(loc="upper left", fontsize=9)
    ax_pos.set_title(f"{Path(flight.path).name}: the estimate against the recording's own fixes "
                     "and line readings (no ground truth)", fontsize=10)
    fig.tight_layout()
    save(fig, path, dpi=100)
