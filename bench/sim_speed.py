#!/usr/bin/python3.11
"""How much faster than real time the lock-step simulation runs: the default 20 s run of
velmor.sim (competition table, shipped route, seed 7) a few times, timed on the wall clock.

    PYTHONPATH=build/<preset>/python bench/sim_speed.py [--runs R] [--duration S] [--json FILE]

Prints one row per run and the median: simulated seconds / wall seconds, for the loop alone
and with the set-up (map load, filter construction) included, and simulated seconds / process
CPU seconds, which a shared, busy machine disturbs less. Every run must give the same summary;
a difference is reported as an error, since it would make the figures meaningless.
"""

import argparse
import json
import statistics
import sys
import time

from velmor.sim import DEFAULT_DURATION_S, SimConfig, run


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--duration", type=float, default=DEFAULT_DURATION_S)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--json", help="also write the rows and the median as JSON")
    args = parser.parse_args()

    config = SimConfig(duration=args.duration, seed=args.seed)
    run(SimConfig(duration=0.5, seed=args.seed))  # imports and first-call costs, not measured
    rows, reference = [], None
    keys = ("loop_s", "total_s", "realtime_ratio", "realtime_ratio_with_setup", "cpu_ratio")
    print(f"{'run':>4}{'loop s':>10}{'total s':>10}{'x real time':>13}{'x incl. set-up':>16}"
          f"{'x CPU time':>12}")
    for i in range(args.runs):
        start, cpu_start = time.perf_counter(), time.process_time()
        result = run(config)
        total, cpu = time.perf_counter() - start, time.process_time() - cpu_start
        summary = result.summary
        loop = summary["wall"]["run_s"]
        comparable = {k: v for k, v in summary.items() if k != "wall"}
        if reference is None:
            reference = comparable
        elif comparable != reference:
            print("error: runs with the same seed gave different summaries", file=sys.stderr)
            return 1
        row = {"run": i + 1, "loop_s": loop, "total_s": round(total, 4),
               "realtime_ratio": summary["duration_s"] / loop,
               "realtime_ratio_with_setup": summary["duration_s"] / total,
               "cpu_ratio": summary["duration_s"] / cpu}
        rows.append(row)
        print(f"{i + 1:>4}{loop:>10.3f}{total:>10.3f}{row['realtime_ratio']:>13.0f}"
              f"{row['realtime_ratio_with_setup']:>16.0f}{row['cpu_ratio']:>12.0f}")
    median = {key: statistics.median(r[key] for r in rows) for key in keys}
    print(f"{'med':>4}{median['loop_s']:>10.3f}{median['total_s']:>10.3f}"
          f"{median['realtime_ratio']:>13.0f}{median['realtime_ratio_with_setup']:>16.0f}"
          f"{median['cpu_ratio']:>12.0f}")
    print(f"\nlock-step simulation of {config.duration:g} s (seed {config.seed}, "
          f"{reference['steps']} steps, {reference['observations']} observations): "
          f"{median['realtime_ratio']:.0f}x real time ({median['cpu_ratio']:.0f}x in CPU time)")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as stream:
            json.dump({"duration_s": config.duration, "seed": config.seed, "rows": rows,
                       "median": median}, stream, indent=2)
            stream.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
