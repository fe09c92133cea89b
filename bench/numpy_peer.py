#!/usr/bin/python3.11
"""Vectorised numpy peer of one tick pass: predict (Gaussian noise on x, y and heading, heading
wrapped with np.mod) and the weighted circular-mean estimate.

Prints JSON: {"rows": [{"n", "ns_per_tick", "ns_per_particle", ...}], ...}. Times are process
CPU time (like the C++ suite's cpu_time), per tick, the median over repeats; the best repeat is
printed too.
"""

import argparse
import json
import statistics
import time
import timeit

import numpy as np

TWO_PI = 6.283185307179586
PI = 3.141592653589793


class Cloud:
    def __init__(self, n, seed):
        self.rng = np.random.default_rng(seed)
        self.x = np.full(n, 1.5)
        self.y = np.full(n, 1.0)
        self.heading = np.zeros(n)
        self.weight = np.full(n, 1.0 / n)
        self.n = n

    def tick(self, dx, dy, dheading, sigma_t, sigma_h):
        rng, n = self.rng, self.n
        self.x += rng.normal(0.0, sigma_t, n) + dx
        self.y += rng.normal(0.0, sigma_t, n) + dy
        h = rng.normal(0.0, sigma_h, n) + (self.heading + dheading)
        self.heading = np.mod(h + PI, TWO_PI) - PI
        w = self.weight
        total = w.sum()
        ex = np.dot(w, self.x) / total
        ey = np.dot(w, self.y) / total
        eh = np.arctan2(np.dot(w, np.sin(self.heading)), np.dot(w, np.cos(self.heading)))
        return ex, ey, eh


def measure(n, budget_s, repeats):
    cloud = Cloud(n, 0x5EED1234)
    # The same deviations as a 1 mm step with the service's default noise.
    args = (0.001, 0.0005, 0.002, 0.0022, 0.0101)
    timer = timeit.Timer(lambda: cloud.tick(*args), timer=time.process_time)
    number, elapsed = timer.autorange()
    number = max(1, int(number * budget_s / max(elapsed, 1e-9)))
    times = [t / number for t in timer.repeat(repeat=repeats, number=number)]
    median = statistics.median(times)
    return {
        "n": n,
        "ns_per_tick": median * 1e9,
        "ns_per_particle": median * 1e9 / n,
        "best_ns_per_tick": min(times) * 1e9,
        "ticks_per_repeat": number,
        "repeats": repeats,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, nargs="+", default=[128, 1024, 16384])
    parser.add_argument("--budget", type=float, default=0.05, help="seconds per repeat")
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    rows = [measure(n, args.budget, args.repeats) for n in args.n]
    print(json.dumps({"numpy": np.__version__, "timer": "process_time", "rows": rows}, indent=1))


if __name__ == "__main__":
    main()
