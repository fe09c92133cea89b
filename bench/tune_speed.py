#!/usr/bin/python3.11
"""How long a configuration search takes: velmor.tune's default search (200 trials over
simulator seeds 1-5 of 20 s each, no held-out seeds) on all the machine's cores, timed on the
wall clock, with the load average it ran under.

    PYTHONPATH=build/<preset>/python bench/tune_speed.py [--trials N] [--seeds LIST]
                                                         [--duration S] [--workers W] [--json FILE]

Prints one row: the wall time, the CPU time of all processes, the wall time scaled to 200
trials (a search's runs all cost about the same) and the "idle estimate", the CPU time shared
by the workers and scaled to 200 trials: what the search takes on cores of its own. The target
is 200 trials in 3 minutes on a 2-core machine; a machine busy with other work (see the load
average, before/after) stretches the wall time but hardly the CPU time.
"""

import argparse
import json
import os
import resource
import sys
import time

from velmor.tune import Evaluator, SimCase, make_space, search
from velmor.tune.cli import parse_seeds
from velmor.sim.run import localization_config
from velmor.config import config_to_dict
from velmor.tune.space import SEARCHED

TARGET_TRIALS = 200
TARGET_S = 180.0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=TARGET_TRIALS)
    parser.add_argument("--seeds", type=parse_seeds, default=parse_seeds("1-5"))
    parser.add_argument("--duration", type=float, default=20.0)
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--json", help="also write the row as JSON")
    args = parser.parse_args()

    start = {k: v for k, v in config_to_dict(localization_config(0)).items() if k in SEARCHED}
    cases = [SimCase(s, args.duration) for s in args.seeds]
    load_before = os.getloadavg()[0]
    clock = time.perf_counter()
    with Evaluator(args.workers) as evaluator:
        search(make_space(), cases, [], start, trials=args.trials, seed=args.seed, keep=1,
               evaluator=evaluator, progress=sys.stderr.isatty())
    wall = time.perf_counter() - clock
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    own = resource.getrusage(resource.RUSAGE_SELF)
    cpu = children.ru_utime + children.ru_stime + own.ru_utime + own.ru_stime
    load_after = os.getloadavg()[0]
    runs = args.trials * (len(cases) + 1)  # the starting configuration is scored once more
    scaled = wall * TARGET_TRIALS / args.trials
    # What the same work takes on cores of its own: the CPU time shared by the workers.
    idle = cpu / args.workers * TARGET_TRIALS / args.trials
    row = {
        "name": f"tune search {args.trials} trials x {len(cases)} seeds x {args.duration:g} s",
        "workers": args.workers, "cores": os.cpu_count(), "wall_s": round(wall, 2),
        "cpu_s": round(cpu, 2), "runs": runs, "wall_s_per_run": round(wall / runs, 4),
        "scaled_to_200_trials_s": round(scaled, 1), "idle_estimate_200_trials_s": round(idle, 1),
        "target_s": TARGET_S,
        "load_average_before": round(load_before, 2), "load_average_after": round(load_after, 2),
    }
    print(f"{'search':<44}{'workers':>8}{'wall s':>9}{'CPU s':>9}{'200 trials s':>14}"
          f"{'idle est. s':>13}{'target s':>10}{'load':>12}")
    print(f"{row['name']:<44}{args.workers:>8}{wall:>9.1f}{cpu:>9.1f}{scaled:>14.1f}"
          f"{idle:>13.1f}{TARGET_S:>10.0f}{f'{load_before:.1f}/{load_after:.1f}':>12}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as stream:
            json.dump(row, stream, indent=2)
            stream.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
