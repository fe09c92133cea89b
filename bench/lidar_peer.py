#!/usr/bin/python3.11
"""The lidar models' cost in C++ beside a plain numpy version of each, on the same scene: one
360-point revolution of a robot driving at 2 m/s and turning at 3 rad/s on the competition
table, scored against 1,024 particles spread around the truth.

  wall model    every return de-skewed, placed per particle, looked up bilinearly in the
                walls' distance field, scored as a Gaussian-and-clutter mixture
  beacon model  the scan's circles (clusters by gap, fitted at the posts' radius), each one's
                returns scored per particle against every post's circle, as a mixture over
                the three posts and clutter

  bench/lidar_peer.py --cpp CPP.json [--json OUT]      (bench/run passes its C++ results)
  bench/lidar_peer.py --bench build/bench/localization_bench

Times are process CPU time per scan, the median over repeats (numpy) and the C++ suite's
median. The C++ rows are BM_LidarWalls/1024/<stride> and BM_LidarBeacons/1024 (the
beam-by-beam model: BM_LidarBeaconReturns/1024, beside the same numpy peer).
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
try:
    import velmor  # noqa: F401
except ImportError:
    sys.path.insert(0, str(ROOT / "build" / "default" / "python"))
os.environ.setdefault("VELMOR_TABLES_DIR", str(ROOT / "examples" / "tables"))

import numpy as np  # noqa: E402

from velmor import tables  # noqa: E402
from velmor.map import BeaconMap, DistanceField, WorldMap  # noqa: E402
from velmor.sim.lidar import Lidar, LidarModel, revolution_motion  # noqa: E402

N = 1024
TRUTH = (1.2, 0.7, 0.6)
SPEED_M_S, TURN_RAD_S = 2.0, 3.0
SIGMA_CM, CLUTTER, REACH_CM = 2.0, 0.1, 20.0
POST_RADIUS_CM = 4.0
TARGETS_MS = {"walls": 0.5, "beacons": 0.1}


def truth_at(t_ns):
    t = t_ns * 1e-9
    h = TRUTH[2] + TURN_RAD_S * t
    r = SPEED_M_S / TURN_RAD_S
    return (TRUTH[0] + r * (math.sin(h) - math.sin(TRUTH[2])),
            TRUTH[1] - r * (math.cos(h) - math.cos(TRUTH[2])), h)


def scene():
    table = WorldMap.from_file(tables.path("competition"))
    posts = BeaconMap.from_file(tables.beacon_path("competition")).side("left").posts
    model = dict(range_sigma_cm=1.0, range_sigma_share=0.0, missing_share=0.02)
    rng = np.random.default_rng(7)
    low = Lidar(table, (), LidarModel(high=False, **model)).scan(0, truth_at, rng)
    high = Lidar(table, posts, LidarModel(high=True, **model)).scan(0, truth_at, rng)
    motion = revolution_motion(truth_at, 0, low.revolution_ns)
    spread = np.random.default_rng(11).normal(size=(N, 3)) * [0.03, 0.03, 0.03]
    cloud = np.asarray(TRUTH) + spread
    posts_cm = np.array([(p.x_cm, p.y_cm) for p in posts])
    return table, low, high, motion, cloud, posts_cm


def deskewed(scan, motion):
    """Each return in the robot's frame at the scan's start (cm), by a constant twist."""
    ranges = np.asarray(scan.ranges_cm, dtype=float)
    k = np.arange(len(ranges))
    seen = (ranges >= scan.min_range_cm) & (ranges <= scan.max_range_cm)
    angles = scan.start_angle_rad + k[seen] * scan.angle_increment_rad
    fraction = (angles - scan.start_angle_rad) / (2.0 * math.pi)
    r = ranges[seen]
    offset, yaw = scan.mount.offset, scan.mount.yaw_rad
    mx, my = offset.forward_cm, offset.strafe_cm
    lx, ly = r * np.cos(angles + yaw) + mx, r * np.sin(angles + yaw) + my
    turn = motion.turn_rad
    s, c = math.sin(turn), math.cos(turn)
    det = s * s + (1.0 - c) ** 2
    vx = turn * (s * motion.forward_cm + (1.0 - c) * motion.strafe_cm) / det
    vy = turn * (s * motion.strafe_cm - (1.0 - c) * motion.forward_cm) / det
    a = fraction * turn
    sa, ca = np.sin(a), np.cos(a)
    px, py = (sa * vx - (1.0 - ca) * vy) / turn, ((1.0 - ca) * vx + sa * vy) / turn
    return np.stack([px + ca * lx - sa * ly, py + sa * lx + ca * ly], axis=1), r


def mixture_log(d2):
    hit = (1.0 - CLUTTER) / (SIGMA_CM * math.sqrt(2.0 * math.pi))
    return np.log(hit * np.exp(-0.5 * d2 / SIGMA_CM ** 2) + CLUTTER / REACH_CM)


class WallPeer:
    def __init__(self, field, scan, motion, cloud, stride):
        self.values = field.values().astype(np.float64)
        self.x0, self.y0, self.res = field.x0_cm, field.y0_cm, field.resolution_cm
        self.scan, self.motion, self.cloud, self.stride = scan, motion, cloud, stride

    def __call__(self):
        points, _ = deskewed(self.scan, self.motion)
        points = points[::self.stride]
        x, y, h = self.cloud[:, 0:1] * 100.0, self.cloud[:, 1:2] * 100.0, self.cloud[:, 2:3]
        c, s = np.cos(h), np.sin(h)
        tx = x + c * points[:, 0] - s * points[:, 1]
        ty = y + s * points[:, 0] + c * points[:, 1]
        rows, columns = self.values.shape
        gx = np.clip((tx - self.x0) / self.res, 0.0, columns - 1.000001)
        gy = np.clip((ty - self.y0) / self.res, 0.0, rows - 1.000001)
        i, j = gx.astype(np.intp), gy.astype(np.intp)
        fx, fy = gx - i, gy - j
        v = self.values
        low = v[j, i] + fx * (v[j, i + 1] - v[j, i])
        high = v[j + 1, i] + fx * (v[j + 1, i + 1] - v[j + 1, i])
        d = np.minimum(low + fy * (high - low), REACH_CM)
        return mixture_log(d * d).sum(axis=1)


def circles(points, ranges):
    """The clusters of neighbouring returns narrow enough to be posts: each one's returns, and
    its centre fitted at the posts' radius."""
    gaps = np.hypot(*np.diff(points, axis=0).T) > 2.0 + 0.03 * ranges[1:]
    starts = np.concatenate([[0], np.flatnonzero(gaps) + 1])
    ends = np.concatenate([starts[1:], [len(points)]])
    found = []
    for a, b in zip(starts, ends):
        cluster = points[a:b]
        if len(cluster) < 2 or np.hypot(*(cluster[-1] - cluster[0])) > 2 * POST_RADIUS_CM + 2.0:
            continue
        mean = cluster.mean(axis=0)
        centre = mean + mean / np.hypot(*mean) * POST_RADIUS_CM
        for _ in range(6):
            offset = cluster - centre
            dist = np.hypot(offset[:, 0], offset[:, 1])
            jac = -offset / dist[:, None]
            step, *_ = np.linalg.lstsq(jac, dist - POST_RADIUS_CM, rcond=None)
            centre = centre - step
        found.append((cluster, float(np.hypot(*centre))))
    return found


class BeaconPeer:
    """Each circle's returns scored per particle against every post's circle: clutter / R^m +
    (1 - clutter) / B * sum over the posts of the product of the returns' Gaussians (deviation
    1 cm + 0.5 % of the range), in logs."""

    def __init__(self, scan, motion, cloud, posts):
        self.scan, self.motion, self.cloud, self.posts = scan, motion, cloud, posts

    def __call__(self):
        found = circles(*deskewed(self.scan, self.motion))
        x, y, h = self.cloud[:, 0:1] * 100.0, self.cloud[:, 1:2] * 100.0, self.cloud[:, 2:3]
        c, s = np.cos(h), np.sin(h)
        total = np.zeros(len(self.cloud))
        log_range = math.log(self.scan.max_range_cm)
        for returns, range_cm in found:
            sigma = 1.0 + 0.005 * range_cm
            m = len(returns)
            tx = x + c * returns[:, 0] - s * returns[:, 1]
            ty = y + s * returns[:, 0] + c * returns[:, 1]
            residual = np.hypot(tx[..., None] - self.posts[:, 0],
                                ty[..., None] - self.posts[:, 1]) - POST_RADIUS_CM
            log_posts = (math.log((1.0 - CLUTTER) / len(self.posts))
                         - m * math.log(sigma * math.sqrt(2.0 * math.pi))
                         - 0.5 * (residual ** 2).sum(axis=1) / sigma ** 2)
            log_clutter = math.log(CLUTTER) - m * log_range
            top = np.maximum(log_posts.max(axis=1), log_clutter)
            total += top + np.log(np.exp(log_posts - top[:, None]).sum(axis=1)
                                  + np.exp(log_clutter - top))
        return total, len(found)


def cpu_ms(fn, budget_s=0.5, repeats=7):
    timer = timeit.Timer(fn, timer=time.process_time)
    number, elapsed = timer.autorange()
    number = max(1, int(number * budget_s / max(elapsed, 1e-9) / repeats))
    return statistics.median(t / number for t in timer.repeat(repeat=repeats, number=number)) * 1e3


def cpp_rows(path):
    with open(path) as f:
        benchmarks = json.load(f)["benchmarks"]
    medians = [b for b in benchmarks if b.get("aggregate_name") == "median"]
    rows = {}
    for b in medians or [b for b in benchmarks if b.get("run_type", "iteration") == "iteration"]:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        rows[b.get("run_name", b["name"])] = b["cpu_time"] * scale
    return rows


def run_bench(binary):
    out = tempfile.NamedTemporaryFile(suffix=".json", delete=False)
    out.close()
    subprocess.run([binary, "--benchmark_filter=BM_Lidar(Walls|Beacons|BeaconReturns)/",
                    "--benchmark_repetitions=5", "--benchmark_min_time=0.1",
                    f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return cpp_rows(out.name)
    finally:
        os.unlink(out.name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--cpp", help="localization_bench JSON output holding the BM_Lidar rows")
    source.add_argument("--bench", help="the localization_bench binary, to run its BM_Lidar rows")
    parser.add_argument("--json", help="also write the rows as JSON")
    args = parser.parse_args()
    cpp = cpp_rows(args.cpp) if args.cpp else run_bench(args.bench)

    table, low, high, motion, cloud, posts = scene()
    field = DistanceField(table, 1.0, 10.0)
    beacons = BeaconPeer(high, motion, cloud, posts)
    rows = []
    for stride in (1, 4):
        name = f"BM_LidarWalls/{N}/{stride}"
        rows.append({"model": f"walls, stride {stride}", "cpp": name,
                     "cpp_ms": cpp.get(name), "target_ms": TARGETS_MS["walls"],
                     "numpy_ms": cpu_ms(WallPeer(field, low, motion, cloud, stride))})
    name = f"BM_LidarBeacons/{N}"
    rows.append({"model": f"beacons ({beacons()[1]} circles)", "cpp": name,
                 "cpp_ms": cpp.get(name), "target_ms": TARGETS_MS["beacons"],
                 "numpy_ms": cpu_ms(beacons)})
    name = f"BM_LidarBeaconReturns/{N}"
    rows.append({"model": "beacons, beam by beam", "cpp": name,
                 "cpp_ms": cpp.get(name), "target_ms": TARGETS_MS["beacons"],
                 "numpy_ms": rows[-1]["numpy_ms"]})

    print(f"{'model, 360 points x 1,024 particles':<38} {'C++ ms':>8} {'target':>7} "
          f"{'numpy ms':>9} {'speed-up':>9}")
    for r in rows:
        r["speedup"] = r["numpy_ms"] / r["cpp_ms"] if r["cpp_ms"] else None
        cpp_text = f"{r['cpp_ms']:8.3f}" if r["cpp_ms"] else f"{'-':>8}"
        speed = f"{r['speedup']:8.1f}x" if r["speedup"] else f"{'-':>9}"
        print(f"{r['model']:<38} {cpp_text} {r['target_ms']:7.2f} {r['numpy_ms']:9.3f} {speed}")
    print("CPU time per scan: the C++ suite's median, numpy's median of 7 repeats; speed-up is "
          "numpy over C++ (target >= 10x).")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"rows": rows}, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
