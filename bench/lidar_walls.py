#!/usr/bin/python3.11
"""How well the low lidar's wall model alone localizes: a plain particle filter in numpy that
moves its particles by noisy odometry and weighs them with velmor.estimator.score_lidar_walls,
one 10 Hz scan at a time, on a shipped table (the competition table unless told) with no posts
and no opponent.

    bench/lidar_walls.py [--table competition] [--worlds 10] [--seeds 5] [--strides 1,2,4]
                         [--particles 1024] [--seconds 10] [--jobs 3] [--json OUT]

A world is a route through random waypoints clear of the walls (driven at up to 0.6 m/s,
turning at up to 3 rad/s), its odometry's errors (a scale error per wheel and heading noise)
and its lidar's noise (velmor.sim.lidar: 360 points, 1 cm + 0.5 % range noise, 2 % missing
returns). A filter seed draws the filter's own noise. The filter starts at the true pose
(1 cm, 1 degree of spread), predicts each particle by the odometry's step with noise, de-skews
each scan by the odometry's motion over its revolution, and resamples when the effective count
falls below half. The estimate is the weighted mean at each scan's start; errors are taken
against the truth there, after the first second. Reported per stride: the position and heading
RMSE over every scan of every run (target: at most 0.5 cm), the worst run's RMSE and the worst
single error.
"""

import argparse
import concurrent.futures
import json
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

from velmor import tables  # noqa: E402
from velmor.estimator import LidarWallOptions, RevolutionMotion, score_lidar_walls  # noqa: E402
from velmor.map import DistanceField, WorldMap  # noqa: E402
from velmor.sim.lidar import Lidar, LidarModel  # noqa: E402

STEP_NS = 1_000_000
SCAN_NS = 100_000_000
CLEARANCE_CM = 25.0

_tables = {}


def table_and_field(name):
    if name not in _tables:
        table = WorldMap.from_file(tables.path(name))
        _tables[name] = (table, DistanceField(table, 1.0, 10.0))
    return _tables[name]


def route(table, field, seconds, rng):
    """The truth every millisecond, (steps, 3): x m, y m, heading rad."""
    def clear(x, y):
        return field.distance(x * 100.0, y * 100.0) > CLEARANCE_CM

    width, height = table.width_cm, table.height_cm

    def waypoint():
        while True:
            x, y = rng.uniform(0.3, width / 100.0 - 0.3), rng.uniform(0.3, height / 100.0 - 0.3)
            if clear(x, y):
                return x, y

    x, y = waypoint()
    h = rng.uniform(-math.pi, math.pi)
    goal = waypoint()
    steps = int(seconds * 1e9 / STEP_NS) + SCAN_NS // STEP_NS + 1
    out = np.empty((steps, 3))
    dt = STEP_NS * 1e-9
    for k in range(steps):
        out[k] = (x, y, h)
        dx, dy = goal[0] - x, goal[1] - y
        if math.hypot(dx, dy) < 0.1:
            goal = waypoint()
            continue
        error = math.remainder(math.atan2(dy, dx) - h, 2.0 * math.pi)
        turn = max(-3.0, min(3.0, 4.0 * error))
        speed = 0.6 * max(0.0, math.cos(error))
        nx, ny = x + speed * dt * math.cos(h), y + speed * dt * math.sin(h)
        if not clear(nx, ny):
            goal = waypoint()
            speed = 0.0
            nx, ny = x, y
        x, y, h = nx, ny, h + turn * dt
    return out


def odometry(truth, rng):
    """What wheel odometry reports along the truth: each step's forward motion scaled by a
    fixed error and its turn with a bias and noise, integrated from the start."""
    scale = 1.0 + rng.normal(0.0, 0.01)
    turn_scale = 1.0 + rng.normal(0.0, 0.01)
    d = np.diff(truth, axis=0)
    c, s = np.cos(truth[:-1, 2]), np.sin(truth[:-1, 2])
    forward = (c * d[:, 0] + s * d[:, 1]) * scale
    turn = np.remainder(d[:, 2] + math.pi, 2.0 * math.pi) - math.pi
    turn = turn * turn_scale + rng.normal(0.0, 2e-5, len(turn))
    heading = truth[0, 2] + np.concatenate([[0.0], np.cumsum(turn)])
    mid = heading[:-1] + 0.5 * turn
    x = truth[0, 0] + np.concatenate([[0.0], np.cumsum(forward * np.cos(mid))])
    y = truth[0, 1] + np.concatenate([[0.0], np.cumsum(forward * np.sin(mid))])
    return np.stack([x, y, heading], axis=1)


def relative(a, b):
    """b in a's frame: forward, left (same units), turn."""
    c, s = math.cos(a[2]), math.sin(a[2])
    dx, dy = b[0] - a[0], b[1] - a[1]
    return c * dx + s * dy, c * dy - s * dx, math.remainder(b[2] - a[2], 2.0 * math.pi)


def run(table_name, world, seed, stride, particles, seconds):
    table, field = table_and_field(table_name)
    world_rng = np.random.default_rng(1000 + world)
    truth = route(table, field, seconds, world_rng)
    odo = odometry(truth, world_rng)
    lidar = Lidar(table, (), LidarModel(high=False))
    lidar_rng = np.random.default_rng(2000 + world)
    rng = np.random.default_rng(seed)

    def truth_at(t_ns):
        return truth[min(int(t_ns // STEP_NS), len(truth) - 1)]

    options = LidarWallOptions(lidar_wall_stride=stride, lidar_wall_sigma_cm=2.0,
                               lidar_wall_clutter_share=0.1, lidar_wall_max_distance_cm=20.0)
    n = particles
    cloud = truth[0] + rng.normal(size=(n, 3)) * [0.01, 0.01, math.radians(1.0)]
    log_w = np.zeros(n)
    errors, heading_errors = [], []
    last = 0
    for t_ns in range(0, int(seconds * 1e9), SCAN_NS):
        k = t_ns // STEP_NS
        if k > last:
            f, l, turn = relative(odo[last], odo[k])
            travel = math.hypot(f, l)
            f = f + rng.normal(0.0, 0.02 * travel + 2e-4, n)
            l = l + rng.normal(0.0, 0.01 * travel + 2e-4, n)
            turn = turn + rng.normal(0.0, 0.02 * abs(turn) + 0.01 * travel + 1e-3, n)
            c, s = np.cos(cloud[:, 2]), np.sin(cloud[:, 2])
            cloud = np.stack([cloud[:, 0] + c * f - s * l, cloud[:, 1] + s * f + c * l,
                              np.remainder(cloud[:, 2] + turn + math.pi, 2 * math.pi) - math.pi],
                             axis=1)
            last = k
        scan = lidar.scan(t_ns, truth_at, lidar_rng)
        f, l, turn = relative(odo[k], odo[k + SCAN_NS // STEP_NS])
        motion = RevolutionMotion(f * 100.0, l * 100.0, turn)
        log_w = log_w + score_lidar_walls(scan, motion, field, cloud, options)
        w = np.exp(log_w - log_w.max())
        w /= w.sum()
        x, y = w @ cloud[:, 0], w @ cloud[:, 1]
        h = math.atan2(w @ np.sin(cloud[:, 2]), w @ np.cos(cloud[:, 2]))
        if t_ns >= 1_000_000_000:
            errors.append(math.hypot(x - truth[k, 0], y - truth[k, 1]) * 100.0)
            heading_errors.append(math.degrees(abs(math.remainder(h - truth[k, 2], 2 * math.pi))))
        if 1.0 / np.sum(w * w) < n / 2:
            positions = (rng.random() + np.arange(n)) / n
            cloud = cloud[np.minimum(np.searchsorted(np.cumsum(w), positions), n - 1)]
            log_w = np.zeros(n)
    return np.array(errors), np.array(heading_errors)


def rms(values):
    return float(np.sqrt(np.mean(np.square(values))))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--table", default="competition", help="a shipped table's name")
    parser.add_argument("--worlds", type=int, default=10)
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--strides", default="1,2,4")
    parser.add_argument("--particles", type=int, default=1024)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--jobs", type=int, default=1, help="worker processes (at most 3)")
    parser.add_argument("--json", help="also write the rows as JSON")
    args = parser.parse_args()
    strides = [int(s) for s in args.strides.split(",")]
    jobs = [(stride, w, s) for stride in strides for w in range(args.worlds)
            for s in range(1, args.seeds + 1)]
    with concurrent.futures.ProcessPoolExecutor(max_workers=min(3, max(1, args.jobs))) as pool:
        futures = [pool.submit(run, args.table, w, s, stride, args.particles, args.seconds)
                   for stride, w, s in jobs]
        results = [f.result() for f in futures]
    rows = []
    print(f"wall model alone, {args.table} table, {args.worlds} worlds x {args.seeds} seeds, "
          f"{args.particles} particles, {args.seconds:g} s runs at 10 Hz")
    print(f"{'stride':>6} {'points':>7} {'RMSE cm':>8} {'worst run':>10} {'worst cm':>9} "
          f"{'heading deg':>12}")
    for stride in strides:
        mine = [r for (st, _, _), r in zip(jobs, results) if st == stride]
        position = np.concatenate([p for p, _ in mine])
        heading = np.concatenate([h for _, h in mine])
        row = {"stride": stride, "rmse_cm": rms(position),
               "worst_run_rmse_cm": max(rms(p) for p, _ in mine),
               "worst_cm": float(position.max()), "heading_rmse_deg": rms(heading),
               "runs": len(mine), "samples": int(position.size)}
        rows.append(row)
        print(f"{stride:>6} {math.ceil(353 / stride):>7} {row['rmse_cm']:8.3f} "
              f"{row['worst_run_rmse_cm']:10.3f} {row['worst_cm']:9.2f} "
              f"{row['heading_rmse_deg']:12.3f}")
    print("points: returns scored per scan (about 353 of 360 return). Target: RMSE <= 0.5 cm.")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"rows": rows}, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
