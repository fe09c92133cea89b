#!/usr/bin/python3.11
"""The lidar guide's picture: one scan of a simulated lidar-opponent run, its returns placed on
the table from the estimate, the posts, the estimate against the truth and the opponents the
estimator reported after that scan.

    bench/lidar_picture.py [--seed 3] [--at 6.0] [--estimator-config FILE] [--out PNG]

The run is the simulator's lock-step run (velmor.sim.run) of the lidar-opponent scenario; the
scan drawn is the last one folded in at or before --at seconds.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
try:
    import velmor  # noqa: F401
except ImportError:
    sys.path.insert(0, str(ROOT / "build" / "default" / "python"))
os.environ.setdefault("VELMOR_TABLES_DIR", str(ROOT / "examples" / "tables"))

import numpy as np  # noqa: E402

from velmor.config import load_estimator_options  # noqa: E402
from velmor.plotting import ESTIMATE_COLOUR, TRUE_COLOUR, draw_table, pyplot, save  # noqa: E402
import importlib  # noqa: E402

from velmor.sim import localizers  # noqa: E402

sim_run = importlib.import_module("velmor.sim.run")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=3)
    parser.add_argument("--at", type=float, default=6.0, help="s into the run")
    parser.add_argument("--estimator-config", default=None)
    parser.add_argument("--out", default=str(ROOT / "docs" / "_static" / "lidar.png"))
    args = parser.parse_args()

    kept: dict = {}
    made = []

    def capture(*a, **k):
        localizer = localizers.localizer(*a, **k)
        made.append(localizer)
        observe = localizer.observe

        def watched(observation, capture_ms=None, ranges=(), scan=None):
            observe(observation, capture_ms, ranges, scan)
            t_s = localizer.filter.clock / 1e9 if localizer.filter.clock is not None else 0.0
            if scan is not None and t_s <= args.at + 1e-9:
                kept.update(scan=scan, estimate=localizer.estimate(), time_s=t_s,
                            opponents=list(localizer.filter.opponents()))
        localizer.observe = watched
        return localizer

    sim_run.make_localizer = capture
    options = load_estimator_options(args.estimator_config)
    result = sim_run.run(sim_run.SimConfig(seed=args.seed, duration=args.at + 0.2,
                                           scenario="lidar-opponent", estimator=options))
    if not kept:
        print("no scan before --at", file=sys.stderr)
        return 1
    scan, estimate = kept["scan"], kept["estimate"]
    step = int(round(kept["time_s"] / (result.times[1] - result.times[0])))
    truth = result.true_path[min(step, len(result.true_path) - 1)]
    ranges = np.asarray(scan.ranges_cm, dtype=float)
    angles = scan.start_angle_rad + np.arange(len(ranges)) * scan.angle_increment_rad
    seen = np.isfinite(ranges) & (ranges >= scan.min_range_cm) & (ranges <= scan.max_range_cm)
    # Each return placed from the estimate when the head passed its angle (the run's estimate
    # path, one row a step; the mount is the robot's centre).
    dt_s = float(result.times[1] - result.times[0])
    times_s = scan.start_time_ns / 1e9 + np.arange(len(ranges)) / len(ranges) * (
        scan.revolution_ns / 1e9)
    rows = np.clip(np.round(times_s / dt_s).astype(int), 0, len(result.estimate_path) - 1)
    at = result.estimate_path[rows][seen]
    heading = at[:, 2] + scan.mount.yaw_rad + angles[seen]
    px = at[:, 0] * 100.0 + ranges[seen] * np.cos(heading)
    py = at[:, 1] * 100.0 + ranges[seen] * np.sin(heading)

    plt = pyplot()
    fig, ax = plt.subplots(figsize=(10, 7.2))
    draw_table(ax, result.table)
    from velmor.sim.lidar_scenarios import beacon_map, SIDE
    posts = beacon_map(result.table.width_cm, result.table.height_cm).side(SIDE).posts
    for k, post in enumerate(posts):
        ax.add_patch(plt.Circle((post.x_cm, post.y_cm), post.radius_cm, color="#444444",
                                zorder=5, label="beacon posts" if k == 0 else None))
    ax.scatter(px, py, s=9, color="#ff7f0e", zorder=6, label=f"scan returns ({seen.sum()})")
    ax.plot(result.true_path[:step + 1, 0] * 100, result.true_path[:step + 1, 1] * 100,
            color=TRUE_COLOUR, lw=1.6, label="true path", zorder=4)
    ax.plot(result.estimate_path[:step + 1, 0] * 100, result.estimate_path[:step + 1, 1] * 100,
            color=ESTIMATE_COLOUR, lw=1.2, ls="--", label="estimate", zorder=4)
    for pose, colour, label in ((truth, TRUE_COLOUR, "true pose"),
                                ((estimate.x, estimate.y, estimate.heading), ESTIMATE_COLOUR,
                                 "estimated pose")):
        ax.annotate("", xy=(pose[0] * 100 + 18 * math.cos(pose[2]),
                            pose[1] * 100 + 18 * math.sin(pose[2])),
                    xytext=(pose[0] * 100, pose[1] * 100),
                    arrowprops={"arrowstyle": "-|>", "color": colour, "lw": 2}, zorder=8)
        ax.plot([], [], color=colour, lw=2, label=label)
    for k, o in enumerate(kept["opponents"]):
        ax.plot(o.x_cm, o.y_cm, "X", ms=13, color="#d62728", mec="black", zorder=9,
                label="opponents reported" if k == 0 else None)
        ax.annotate(f"{o.point_count} returns", (o.x_cm, o.y_cm), xytext=(8, -14),
                    textcoords="offset points", fontsize=8, color="#d62728")
    ax.set_xlim(-25, result.table.width_cm + 25)
    ax.set_ylim(-25, result.table.height_cm + 25)
    error = math.hypot(estimate.x - truth[0], estimate.y - truth[1]) * 100.0
    ax.set_title(f"lidar-opponent, seed {args.seed}: the scan folded in at {kept['time_s']:.1f} s"
                 f" (estimate {error:.2f} cm off)")
    ax.legend(loc="upper left", fontsize=8.5, framealpha=0.9, bbox_to_anchor=(0.0, -0.06),
              ncol=4)
    save(fig, args.out)
    print(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
