"""The picture of a calibration: the odometry path of a recording before and after the fitted
calibration, on the table against the recording's fixes, and over time how far each path was
from each fix on the axes it fixes."""

from __future__ import annotations

import math
from pathlib import Path
from typing import Any

import numpy as np

from velmor.plotting import (ESTIMATE_COLOUR, ODOMETRY_COLOUR, RESYNC_COLOUR, draw_table,
                             pyplot, save)

from .fit import track
from .model import Calibration, corrected_path


def _misses(path: np.ndarray, tr: Any) -> tuple[np.ndarray, np.ndarray]:
    """Per fix: time s and the distance (cm) of path from it over the position axes it fixes."""
    difference = tr.at_fixes(path) - tr.fix_poses
    fixed = np.isfinite(tr.fix_sigmas)
    difference[:, :2] = np.where(fixed[:, :2], difference[:, :2], 0.0)
    has_position = fixed[:, :2].any(axis=1)
    times = (tr.fix_times_ns.astype(np.float64) - float(tr.times_ns[0])) / 1e9
    miss = np.hypot(difference[:, 0], difference[:, 1]) * 100.0
    return times[has_position], miss[has_position]


def plot(path: str | Path, flight: Any, calibration: Calibration,
         base: Calibration | None = None) -> None:
    """Writes the picture of calibration fitted on flight (its first recording) to path."""
    plt = pyplot()
    tr = track(flight)
    start = np.array(calibration.details["starts"][0]) if calibration.details else \
        tr.start_guess()
    before = corrected_path(tr.steps, np.array([1.0, 1.0, 0.0]), tr.start_guess())
    after = corrected_path(tr.steps, calibration.values(), start)
    fig, (ax, ax_miss) = plt.subplots(2, 1, figsize=(10, 10),
                                      gridspec_kw={"height_ratios": [2.0, 1.0]})
    if flight.table is not None:
        draw_table(ax, flight.table)
    ax.plot(before[:, 0] * 100, before[:, 1] * 100, color=ODOMETRY_COLOUR, lw=1.0, ls="--",
            label="odometry as recorded" + (" (through the earlier calibration)"
                                            if base is not None and not base.is_identity else ""))
    ax.plot(after[:, 0] * 100, after[:, 1] * 100, color=ESTIMATE_COLOUR, lw=1.2,
            label="odometry calibrated")
    full = np.isfinite(tr.fix_sigmas[:, :2]).all(axis=1)
    ax.plot(tr.fix_poses[full, 0] * 100, tr.fix_poses[full, 1] * 100, "*", ms=13,
            color=RESYNC_COLOUR, mec="black", label="fix (x and y)", zorder=6)
    # A fix of one axis is a line across the table: drawn where the calibrated path met it.
    for k in np.nonzero(~full)[0]:
        x, y = tr.at_fixes(after)[k, :2] * 100
        if math.isfinite(tr.fix_sigmas[k, 0]):
            x = tr.fix_poses[k, 0] * 100
            ax.plot([x, x], [y - 8, y + 8], color=RESYNC_COLOUR, lw=3, zorder=6)
        elif math.isfinite(tr.fix_sigmas[k, 1]):
            y = tr.fix_poses[k, 1] * 100
            ax.plot([x - 8, x + 8], [y, y], color=RESYNC_COLOUR, lw=3, zorder=6)
    ax.plot([], [], color=RESYNC_COLOUR, lw=3, label="fix of one axis (wall contact)")
    ax.set_aspect("equal", adjustable="datalim")
    ax.set_xlabel("x [cm]")
    ax.set_ylabel("y [cm]")
    c = calibration
    ax.set_title(f"{Path(flight.path).name}: distance scale {c.distance_scale:.4f}, turn scale "
                 f"{c.turn_scale:.4f}, curvature {c.curvature:+.4f} rad/m", fontsize=10)
    ax.legend(loc="best", fontsize=8)
    for name, poses, colour in (("as recorded", before, ODOMETRY_COLOUR),
                                ("calibrated", after, ESTIMATE_COLOUR)):
        times, miss = _misses(poses, tr)
        ax_miss.plot(times, miss, "o-", color=colour, ms=4, lw=1.0,
                     label=f"{name} (RMS {math.sqrt(float(np.mean(miss ** 2))):.1f} cm)")
    ax_miss.set_xlabel("time into the recording [s]")
    ax_miss.set_ylabel("distance from the fix [cm]")
    ax_miss.set_ylim(bottom=0)
    ax_miss.grid(alpha=0.3)
    ax_miss.legend(loc="upper left", fontsize=9)
    fig.tight_layout()
    save(fig, path, dpi=100)
