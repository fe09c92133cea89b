"""The picture of a recovery: the particle cloud around a push (before it, after it while the
filter has not noticed, right after the re-draw, and once settled) beside the true and
estimated paths, and the position error over time with the push and the detections marked."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from velmor.plotting import ESTIMATE_COLOUR, TRUE_COLOUR, draw_table, pyplot, save

from .run import SimResult

MARGIN_CM = 35.0


def plot_recovery(path: str | Path, result: SimResult) -> None:
    """Writes the PNG to path (its folder is created). The run should hold snapshots taken
    around its first push (SimConfig.snapshot_times)."""
    plt = pyplot()
    summary = result.summary
    pushes, detections = summary["pushes"], summary["detections"]
    snapshots = [s for s in result.snapshots if 0.0 < s.time_s < result.times[-1]]
    fig, (ax, ax_err) = plt.subplots(1, 2, figsize=(14, 6),
                                     gridspec_kw={"width_ratios": [1.1, 1.0]})
    draw_table(ax, result.table)
    colours = plt.get_cmap("plasma")(np.linspace(0.0, 0.85, max(1, len(snapshots))))
    true_cm, est_cm = result.true_path[:, :2] * 100.0, result.estimate_path[:, :2] * 100.0
    ax.plot(true_cm[:, 0], true_cm[:, 1], color=TRUE_COLOUR, lw=2.0, label="true path", zorder=4)
    ax.plot(est_cm[:, 0], est_cm[:, 1], color=ESTIMATE_COLOUR, lw=1.4, label="estimate",
            zorder=5)
    for snapshot, colour in zip(snapshots, colours):
        cloud = snapshot.positions * 100.0
        i = int(np.searchsorted(result.times, snapshot.time_s))
        ax.scatter(cloud[:, 0], cloud[:, 1], s=5, color=colour, alpha=0.5, lw=0, zorder=6,
                   label=f"cloud at {snapshot.time_s:.2f} s ({len(cloud)} particles)")
        ax.plot(*true_cm[i], "x", color=colour, ms=10, mew=2.5, zorder=8)
    if snapshots:
        every = np.vstack([s.positions * 100.0 for s in snapshots])
        low, high = every.min(axis=0) - MARGIN_CM, every.max(axis=0) + MARGIN_CM
        ax.set_xlim(low[0], high[0])
        ax.set_ylim(low[1], high[1])
    ax.plot([], [], "x", color="black", ms=8, mew=2, label="true pose at each cloud")
    ax.set_title("particle clouds around the push")
    ax.legend(loc="upper left", fontsize=8, framealpha=0.9)

    error_cm, _ = result.estimate_errors
    odo_cm, _ = result.odometry_errors
    ax_err.plot(result.times, odo_cm, color="#888888", lw=1.2, ls="--", label="dead reckoning")
    ax_err.plot(result.times, error_cm, color=ESTIMATE_COLOUR, lw=1.5, label="estimate")
    for k, (start, end) in enumerate(pushes):
        ax_err.axvspan(start, end, color="#d62728", alpha=0.3, label="push" if k == 0 else None)
    for k, t in enumerate(detections):
        ax_err.axvline(t, color="#2ca02c", lw=1.2, label="collision noticed" if k == 0 else None)
    for snapshot, colour in zip(snapshots, colours):
        ax_err.axvline(snapshot.time_s, color=colour, lw=0.8, ls=":")
    ax_err.axhline(3.0, color="#555555", lw=0.8, ls="-.", label="3 cm")
    ax_err.set_xlabel("time [s]")
    ax_err.set_ylabel("position error [cm]")
    ax_err.set_ylim(0, max(5.0, float(np.percentile(error_cm, 99.5)) * 1.2))
    ax_err.set_xlim(0, result.times[-1])
    ax_err.grid(alpha=0.3)
    ax_err.legend(loc="upper left", fontsize=8)
    ax_err.set_title(f"{summary['scenario']}, seed {summary['seed']}: "
                     f"{len(detections)} collision(s) noticed")
    fig.tight_layout()
    save(fig, path, dpi=110)
