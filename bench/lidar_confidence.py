#!/usr/bin/python3.11
"""Confident and wrong: how long the estimator reports a pose it is sure of that is not where
the robot is, over worlds and filter seeds of a scenario (by default lidar-kidnap).

    bench/lidar_confidence.py [--worlds 1-10] [--filter-seeds 1-5] [--scenario NAME]
                              [--family NAME] [--estimator-config FILE] [--jobs N]
                              [--worst N]

A step is confident and wrong when the position error is above 5 cm and above 3 times the
reported deviation (the square root of the covariance's x and y variances summed). Per run: the
longest stretch of such steps and the largest position error after the first second; the table
gives their largest and median values over the runs, and the runs whose stretch exceeds 0.5 s
(with --worst N, the N longest whatever their length).
Lock-step runs: the figures repeat exactly.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
from multiprocessing import Pool
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
try:
    import velmor  # noqa: F401
except ImportError:
    sys.path.insert(0, str(ROOT / "build" / "default" / "python"))
os.environ.setdefault("VELMOR_TABLES_DIR", str(ROOT / "examples" / "tables"))

import numpy as np  # noqa: E402

WRONG_CM = 5.0
SIGMAS = 3.0


def parse_seeds(text: str) -> list[int]:
    seeds: list[int] = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        seeds += range(int(low), int(high or low) + 1)
    return seeds


def one(job: tuple) -> tuple:
    world, filter_seed, scenario, family, config_file = job
    from velmor.config import load_estimator_options
    from velmor.sim.run import SimConfig, localization_config, run

    config = localization_config(world)
    config.rng_seed = filter_seed
    result = run(SimConfig(seed=world, duration=20.0, scenario=scenario, family=family,
                           estimator=load_estimator_options(config_file),
                           localization=config))
    error_cm, _ = result.estimate_errors
    cov = result.covariances
    sigma_cm = np.sqrt(np.maximum(cov[:, 0, 0] + cov[:, 1, 1], 0.0)) * 100.0
    wrong = (error_cm > WRONG_CM) & (error_cm > SIGMAS * sigma_cm)
    longest = stretch = 0
    for w in wrong:
        stretch = stretch + 1 if w else 0
        longest = max(longest, stretch)
    dt = float(result.times[1] - result.times[0])
    later = error_cm[result.times >= 1.0]
    return world, filter_seed, longest * dt, float(later.max())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worlds", default="1-10")
    parser.add_argument("--filter-seeds", default="1-5")
    parser.add_argument("--scenario", default="lidar-kidnap")
    parser.add_argument("--family", default=None)
    parser.add_argument("--estimator-config", default=None)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--worst", type=int, default=0,
                        help="list the N runs confident and wrong longest")
    args = parser.parse_args()
    jobs = [(w, f, args.scenario, args.family, args.estimator_config)
            for w in parse_seeds(args.worlds) for f in parse_seeds(args.filter_seeds)]
    with Pool(max(1, args.jobs)) as pool:
        runs = pool.map(one, jobs)
    stretches = np.array([r[2] for r in runs])
    worst = np.array([r[3] for r in runs])
    print(f"{args.scenario} ({args.family or 'shipped world'}), {len(runs)} runs: confident and "
          f"wrong for at most {stretches.max():.2f} s (median {np.median(stretches):.2f} s), "
          f"{int((stretches > 0.5).sum())} runs over 0.5 s; largest error after 1 s "
          f"{worst.max():.1f} cm (median {np.median(worst):.1f} cm)")
    longest = sorted(runs, key=lambda r: (-r[2], r[0], r[1]))
    for rank, (world, filter_seed, stretch, _) in enumerate(longest):
        if stretch > 0.5 or rank < args.worst:
            print(f"  world {world}, filter seed {filter_seed}: {stretch:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
