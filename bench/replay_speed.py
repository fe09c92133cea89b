#!/usr/bin/python3.11
"""How much of a replay is the filter's own work: a 3-minute run of the simulator (its default
configuration, competition table, seed 7) is recorded on the simulated clock, then replayed
bit for bit a few times. Each row gives the replay's wall time, the filter's own time inside it
(the moves and observations, ReplayResult.filter_seconds) and their ratio; the rest is reading,
decompressing, decoding and comparing.

    PYTHONPATH=build/<preset>/python bench/replay_speed.py [--minutes M] [--runs R] [--json FILE]

Target: the replay takes at most 1.3x the filter's own time (it reads only the channels it
needs: the viewer channels, most of the file, are skipped without being copied).
"""

import argparse
import json
import statistics
import sys
import tempfile
import time
from pathlib import Path

from velmor import record
from velmor.sim import SimConfig, run


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=3.0)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--json", help="also write the rows and the medians as JSON")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        path = Path(work) / "run.mcap"
        run(SimConfig(duration=args.minutes * 60.0, seed=7, record=str(path)))
        size_mb = path.stat().st_size / 1e6
        rows = []
        print(f"{'run':>4}{'replay s':>10}{'filter s':>10}{'ratio':>8}")
        for i in range(args.runs):
            start = time.perf_counter()
            result = record.replay(path)
            wall = time.perf_counter() - start
            if not result.all_matched:
                print("error: the recording did not replay bit for bit", file=sys.stderr)
                return 1
            rows.append({"replay_s": wall, "filter_s": result.filter_seconds,
                         "ratio": wall / result.filter_seconds})
            print(f"{i + 1:>4}{wall:>10.3f}{result.filter_seconds:>10.3f}"
                  f"{rows[-1]['ratio']:>8.2f}")
        median = {key: statistics.median(row[key] for row in rows) for key in rows[0]}
        print(f"median: replay {median['replay_s']:.3f} s, filter {median['filter_s']:.3f} s, "
              f"ratio {median['ratio']:.2f} (target <= 1.3); {size_mb:.1f} MB, "
              f"N = {result.config.particle_count}, {result.odometry_inputs} odometry and "
              f"{result.observation_inputs} observation inputs")
        if args.json:
            Path(args.json).write_text(json.dumps({"rows": rows, "median": median}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
