"""The picture of a run: the table with the paths and particle clouds, and the position and
heading errors over time."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from velmor.plotting import (ESTIMATE_COLOUR, ODOMETRY_COLOUR, RESYNC_COLOUR, TRUE_COLOUR,
                             draw_table, pyplot, save)

from .run import SimResult


ESTIMATOR_COLOUR = "#9467bd"  # apart from the clouds' greens and the filter's blue


def plot(path: str | Path, result: SimResult, estimator: SimResult | None = None) -> None:
    """Writes the PNG of a run to path (its folder is created). With estimator, the same world
    localised by the estimator too: both estimates and both errors, each labelled."""
    plt = pyplot()
    summary, table = result.summary, result.table
    times = result.times
    true_path, odo_path, est_path = result.true_path, result.odometry_path, result.estimate_path
    est_err, est_head = result.estimate_errors
    odo_err, odo_head = result.odometry_errors
    resyncs = summary["resyncs"]

    fig, (ax, ax_err, ax_head) = plt.subplots(
        3, 1, figsize=(10, 13.5), gridspec_kw={"height_ratios": [2.3, 0.9, 0.9]})
    draw_table(ax, table)
    ax.plot(true_path[:, 0] * 100, true_path[:, 1] * 100, color=TRUE_COLOUR, lw=2.2,
            label="true path", zorder=4)
    ax.plot(odo_path[:, 0] * 100, odo_path[:, 1] * 100, color=ODOMETRY_COLOUR, lw=1.6, ls="--",
            label="odometry only (dead reckoning)", zorder=5)
    filter_label = ("localization service's filter" if estimator is not None
                    else "particle-filter estimate")
    ax.plot(est_path[:, 0] * 100, est_path[:, 1] * 100, color=ESTIMATE_COLOUR, lw=1.6,
            label=filter_label, zorder=6)
    if estimator is not None:
        other = estimator.estimate_path
        ax.plot(other[:, 0] * 100, other[:, 1] * 100, color=ESTIMATOR_COLOUR, lw=1.6,
                label="estimator, recommended options", zorder=6)
    cloud_colours = plt.get_cmap("viridis")(np.linspace(0.0, 0.85, max(1, len(result.snapshots))))
    if result.snapshots:
        whose = "the filter's particles" if estimator is not None else "particles"
        ax.plot([], [], "o", color=cloud_colours[0], ms=4, label=f"{whose} at " + ", ".join(
            f"{s.time_s:g}" for s in result.snapshots) + " s")
    elif summary["mode"] == "realtime":
        ax.plot([], [], " ", label="no particle clouds: the live service keeps them inside")
    for snapshot, colour in zip(result.snapshots, cloud_colours):
        cloud = snapshot.positions * 100.0
        ax.scatter(cloud[:, 0], cloud[:, 1], s=4, color=colour, alpha=0.55, lw=0, zorder=7)
        x, y = snapshot.estimate[0] * 100.0, snapshot.estimate[1] * 100.0
        ax.annotate(f"{snapshot.time_s:g} s", (x, y), xytext=(7, 7), textcoords="offset points",
                    fontsize=8, color=colour, fontweight="bold", zorder=9,
                    bbox={"boxstyle": "round,pad=0.15", "fc": "white", "ec": "none",
                          "alpha": 0.7})
    for kind, marker in (("start zone", "*"), ("wall contact", "P")):
        points = [r for r in resyncs if r["kind"] == kind]
        if points:
            ax.plot([r["true_x_m"] * 100 for r in points], [r["true_y_m"] * 100 for r in points],
                    marker, color=RESYNC_COLOUR, ms=14, mec="black", ls="none",
                    label=f"resync: {kind}", zorder=8)
    mode = "lock-step" if summary["mode"] == "lockstep" else "real time"
    ax.set_title(f"{result.map_path.name}: {summary['distance_m']:.1f} m in "
                 f"{summary['duration_s']:g} s, seed {summary['seed']} ({mode})")
    ax.legend(loc="upper left", fontsize=8.5, framealpha=0.9, bbox_to_anchor=(0.0, -0.08),
              ncol=3)

    est, odo = summary["estimate"], summary["odometry"]
    other_err = other_head = None
    if estimator is not None:
        other_err, other_head = estimator.estimate_errors
    panels = ((ax_err, odo_err, est_err, other_err, "position_rmse_cm", "cm",
               "position error [cm]"),
              (ax_head, odo_head, est_head, other_head, "heading_rmse_deg", "deg",
               "heading error [deg]"))
    for axis, odo_values, est_values, other_values, key, unit, ylabel in panels:
        axis.plot(times, odo_values, color=ODOMETRY_COLOUR, lw=1.4, ls="--",
                  label=f"odometry only (RMSE {odo[key]:.2f} {unit})")
        name = "filter" if estimator is not None else "estimate"
        axis.plot(times, est_values, color=ESTIMATE_COLOUR, lw=1.4,
                  label=f"{name} (RMSE {est[key]:.2f} {unit})")
        if estimator is not None:
            theirs = estimator.summary["estimate"][key]
            axis.plot(times, other_values, color=ESTIMATOR_COLOUR, lw=1.4,
                      label=f"estimator (RMSE {theirs:.2f} {unit})")
        for i, r in enumerate(resyncs):
            axis.axvline(r["time_s"], color=RESYNC_COLOUR, lw=1.0, ls=":",
                         label="resync" if i == 0 else None)
        for snapshot in result.snapshots:
            axis.axvline(snapshot.time_s, color="#888888", lw=0.6, alpha=0.5)
        axis.set_xlim(0, times[-1])
        axis.set_xlabel("time [s]")
        axis.set_ylabel(ylabel)
        axis.grid(alpha=0.3)
        axis.legend(loc="upper left", fontsize=9)
    ax_err.set_ylim(bottom=0)
    ax_head.axhline(0.0, color="#555555", lw=0.8)
    fig.tight_layout()
    save(fig, path, dpi=110)
