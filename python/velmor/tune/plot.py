"""The picture of a search: the objective of every trial against each searched parameter, and
the paths of one run before and after (the starting and the recommended configuration)."""

from __future__ import annotations

import math
from pathlib import Path
from typing import Any

import numpy as np

from velmor.plotting import (BEST_COLOUR, ODOMETRY_COLOUR, START_COLOUR, TRUE_COLOUR, draw_table,
                             pyplot, save)

from .search import SearchResult


def plot(path: str | Path, result: SearchResult, before: Any = None, after: Any = None,
         after_label: str = "best") -> None:
    """Writes the PNG to path. before and after are velmor.sim SimResults of one case with the
    starting and the recommended configuration (after_label names it; None when it is the
    starting one); without before the paths panel is left out."""
    plt = pyplot()
    space = result.space
    columns = 3
    rows = math.ceil(len(space) / columns)
    height = 3.2 * rows + (6.5 if before is not None else 0)
    fig = plt.figure(figsize=(13, height))
    grid = fig.add_gridspec(rows + (2 if before is not None else 0), columns)
    objectives = np.array([t.objective for t in result.trials])
    finite = np.isfinite(objectives)
    generations = np.array([t.generation for t in result.trials])
    # Clip the worst trials so the good region stays readable.
    top = np.percentile(objectives[finite], 90) if finite.any() else 1.0
    for k, p in enumerate(space):
        ax = fig.add_subplot(grid[k // columns, k % columns])
        values = np.array([t.values[p.name] for t in result.trials], dtype=float)
        ax.scatter(values[finite], np.minimum(objectives[finite], top), s=10,
                            c=generations[finite], cmap="viridis", alpha=0.8, lw=0)
        for candidate, colour, marker in ((result.starting, START_COLOUR, "s"),
                                          (result.best, BEST_COLOUR, "*")):
            score = np.mean([s.objective(result.heading_weight) for s in candidate.tuning])
            ax.plot(candidate.values[p.name], min(score, top), marker, color=colour, ms=11,
                    mec="black", label=candidate.label)
        if p.log:
            ax.set_xscale("log")
        ax.set_xlabel(p.name, fontsize=9)
        ax.set_ylabel("objective (tuning set)", fontsize=9)
        ax.grid(alpha=0.3)
        if k == 0:
            ax.legend(fontsize=8, loc="upper right")

    if before is not None:
        ax = fig.add_subplot(grid[rows:, :])
        draw_table(ax, before.table)
        true_path, odo_path = before.true_path * 100, before.odometry_path * 100
        ax.plot(true_path[:, 0], true_path[:, 1], color=TRUE_COLOUR, lw=2.2, label="true path",
                zorder=4)
        ax.plot(odo_path[:, 0], odo_path[:, 1], color=ODOMETRY_COLOUR, lw=1.4, ls="--",
                label=f"odometry only ({_label(before.summary['odometry'])})", zorder=5)
        for run, colour, name in ((before, START_COLOUR, "starting"),
                                  (after, BEST_COLOUR, after_label)):
            if run is None:
                continue
            est = run.estimate_path * 100
            ax.plot(est[:, 0], est[:, 1], color=colour, lw=1.5,
                    label=f"estimate, {name} configuration ({_label(run.summary['estimate'])})",
                    zorder=6)
        ax.set_title(f"{before.map_path.name}, seed {before.summary['seed']}, "
                     f"{before.summary['duration_s']:g} s: before and after tuning")
        ax.legend(loc="upper left", fontsize=8.5, framealpha=0.9, bbox_to_anchor=(1.01, 1.0))
    fig.suptitle(f"{len(result.trials)} trials; objective: position RMSE [cm] + "
                 f"{result.heading_weight:g} x heading RMSE [deg], mean over "
                 f"{len(result.tuning_cases)} tuning cases\n(dots: trials, dark to light by "
                 "generation; the worst tenth clipped)")
    fig.tight_layout()
    save(fig, path, dpi=100, bbox_inches="tight")


def _label(stats: dict[str, float]) -> str:
    return (f"RMSE {stats['position_rmse_cm']:.1f} cm, "
            f"{stats['heading_rmse_deg']:.2f} deg")
