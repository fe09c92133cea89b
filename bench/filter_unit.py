#!/usr/bin/python3.11
"""Cost of driving the filter unit from Python against the same steps in C++.

    filter_unit.py [--cpp BENCH.json] [--n 1024] [--steps 2000] [--repetitions 5]

Each step is one tick as the service runs it: a reading on a circle through the tick rules
(OdometryTracker.apply), the motion update and the estimate. With --cpp, the ratio is taken
against BM_Tick/N of localization_bench's JSON (the same pass through the C++ service).
Times are process CPU time; the median of the repetitions is reported.
"""

import argparse
import json
import math
import statistics
import sys
import time

from velmor import filter as vf
from velmor import localization as loc
from velmor.foundation import Pose


def circle(steps):
    # 1 cm and 0.01 rad a tick, like the C++ benchmark's path.
    radius = 0.5
    return [Pose(1.5 + radius * math.cos(0.02 * k), 1.0 + radius * math.sin(0.02 * k),
                 math.remainder(0.02 * k + math.pi / 2, 2 * math.pi)) for k in range(steps)]


def measure(n, steps, repetitions):
    path = circle(steps)
    samples = []
    for _ in range(repetitions):
        unit = vf.ParticleFilter(loc.LocalizationConfig(particle_count=n),
                                 options=vf.EstimatorOptions.specified())  # the service's
        tracker = vf.OdometryTracker()
        tracker.apply(unit, path[0])
        apply = tracker.apply
        start = time.process_time_ns()
        for reading in path[1:]:
            apply(unit, reading)
        samples.append((time.process_time_ns() - start) / (steps - 1) / n)
    return statistics.median(samples)


def cpp_ns_per_particle(path, n):
    with open(path) as f:
        doc = json.load(f)
    wanted = f"BM_Tick/{n}"
    rows = [b for b in doc["benchmarks"] if b.get("run_name", b["name"]) == wanted]
    medians = [b for b in rows if b.get("aggregate_name") == "median"] or rows
    if not medians:
        return None
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6}[medians[0].get("time_unit", "ns")]
    return medians[0]["cpu_time"] * scale / n


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cpp", help="localization_bench JSON with BM_Tick/N")
    parser.add_argument("--n", type=int, default=1024)
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()

    python_ns = measure(args.n, args.steps, args.repetitions)
    cpp_ns = cpp_ns_per_particle(args.cpp, args.n) if args.cpp else None
    ratio = f"{python_ns / cpp_ns:.2f}x C++" if cpp_ns else "-"
    print(f"{'python unit tick/' + str(args.n):<36} {python_ns:8.1f} ns/particle   {ratio}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
