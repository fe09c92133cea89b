"""The picture of a replay: the recorded and replayed estimate paths (and the ground truth,
if recorded) on the table plane, and over time how far the replayed estimates are from the
recorded ones and from the truth."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

from velmor.plotting import (DIFFERENCE_COLOUR, ESTIMATE_COLOUR, REPLAYED_COLOUR, TRUE_COLOUR,
                             pyplot, save)
from velmor.record import ReplayResult

from .report import truth_errors

# The recorded estimate is the one the robot ran on: the simulator's estimate colour.
RECORDED_COLOUR = ESTIMATE_COLOUR


def plot(path: str | Path, result: ReplayResult, summary: dict[str, Any]) -> None:
    """Writes the PNG of a replay to path (its folder is created)."""
    plt = pyplot()
    times_ns = result.times_ns
    t0 = int(times_ns[0]) if len(times_ns) else 0
    times = (times_ns.astype(np.float64) - t0) / 1e9
    recorded, replayed = result.recorded, result.replayed
    truth_times_ns, truth = result.truth_times_ns, result.truth
    has_truth = len(truth_times_ns) > 0

    fig, (ax, ax_diff) = plt.subplots(2, 1, figsize=(10, 11),
                                      gridspec_kw={"height_ratios": [2.0, 1.0]})
    if has_truth:
        ax.plot(truth[:, 0] * 100, truth[:, 1] * 100, color=TRUE_COLOUR, lw=2.2,
                label="ground truth", zorder=3)
    ax.plot(recorded[:, 0] * 100, recorded[:, 1] * 100, color=RECORDED_COLOUR, lw=1.8,
            label="recorded estimate", zorder=4)
    ax.plot(replayed[:, 0] * 100, replayed[:, 1] * 100, color=REPLAYED_COLOUR, lw=1.2,
            ls="--", label="replayed estimate", zorder=5)
    first = summary["first_difference"]
    if first is not None:
        ax.plot(first["recorded"]["x"] * 100, first["recorded"]["y"] * 100, "X",
                color=DIFFERENCE_COLOUR, ms=11, mec="black", label="first difference", zorder=6)
    ax.set_aspect("equal", adjustable="datalim")
    ax.set_xlabel("x [cm]")
    ax.set_ylabel("y [cm]")
    ax.grid(alpha=0.3)
    changed = summary["changed_fields"]
    title = Path(summary["file"]).name + ": "
    if changed:
        title += "replayed with " + ", ".join(f"{k}={v['replayed']!r}" for k, v in changed.items())
    else:
        title += "replayed with the recorded configuration"
    ax.set_title(title, fontsize=10)
    ax.legend(loc="best", fontsize=9)

    ax_diff.plot(times, result.position_differences_m * 100, color=DIFFERENCE_COLOUR, lw=1.2,
                 label="replayed vs recorded")
    if has_truth:
        for name, poses, colour in (("recorded", recorded, RECORDED_COLOUR),
                                    ("replayed", replayed, REPLAYED_COLOUR)):
            scored, position, _ = truth_errors(times_ns, poses, truth_times_ns, truth)
            truth_times = (truth_times_ns[scored].astype(np.float64) - t0) / 1e9
            ax_diff.plot(truth_times, position * 100, color=colour, lw=1.0,
                         label=f"{name} vs truth")
    ax_diff.set_xlabel("time into the recording [s]")
    ax_diff.set_ylabel("position difference [cm]")
    ax_diff.set_ylim(bottom=0)
    if len(times):
        ax_diff.set_xlim(0, max(float(times[-1]), 1e-3))
    ax_diff.grid(alpha=0.3)
    ax_diff.legend(loc="upper left", fontsize=9)
    fig.tight_layout()
    save(fig, path, dpi=100)
