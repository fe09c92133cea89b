"""How steadily the localization service polls its odometry while Python is busy.

    PYTHONPATH=build/<dir>/python python3.11 bench/busy_robot.py [--seconds S] [--particles N]
        [--period-ms P] [--json FILE]

The service's tick thread polls the odometry once a pass. A main thread stands in for a robot
loop: it integrates wheel odometry and, when busy, computes without pause between updates (as
a planner or a vision step would); when idle it sleeps between updates. Each row runs the
service for S seconds and reports the gaps between consecutive polls:

  Python IOdometry        get_pose is Python code, so every poll waits for the interpreter lock;
                          a busy main thread gives it up only every sys.getswitchinterval().
  ... switch 1 ms         the same with sys.setswitchinterval(0.001).
  ManualOdometry          the robot loop writes its pose into a native ManualOdometry; the tick
                          thread never needs the interpreter lock. Poll times come from the
                          odometry's own log (record_poll_times).

Service CPU is the process's user+system time less the main thread's, over wall time, as a share
of one core: the tick thread's cost, including the Python get_pose calls it makes.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import resource
import sys
import threading
import time

from velmor import localization as loc
from velmor.foundation import Pose
from velmor.hal import IOdometry, ManualOdometry


class WheelOdometry:
    """The robot loop's own integration: a slow circle, advanced from the elapsed time."""

    def __init__(self) -> None:
        self.start = time.monotonic()
        self.x, self.y, self.heading = 1.5, 1.0, math.pi / 2

    def advance(self) -> None:
        a = 0.2 * (time.monotonic() - self.start)
        self.x = 1.0 + 0.5 * math.cos(a)
        self.y = 1.0 + 0.5 * math.sin(a)
        self.heading = math.remainder(a + math.pi / 2, 2 * math.pi)


class PythonOdometry(IOdometry):
    """Odometry implemented in Python, reading the robot loop's latest integration."""

    def __init__(self, wheels: WheelOdometry) -> None:
        super().__init__()
        self.wheels = wheels
        self.times: list[float] = []

    def get_pose(self) -> Pose:
        self.times.append(time.monotonic())
        w = self.wheels
        return Pose(w.x, w.y, w.heading)


def busy_work() -> int:
    # About a millisecond of pure-Python arithmetic: it holds the interpreter lock throughout.
    total = 0
    for i in range(20000):
        total += i * i % 7
    return total


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def percentile(values: list[float], p: float) -> float:
    """Nearest rank, as bench/live_service.cpp reports it."""
    ordered = sorted(values)
    rank = math.ceil(p * len(ordered))
    return ordered[min(len(ordered) - 1, max(rank, 1) - 1)]


def run(kind: str, busy: bool, args: argparse.Namespace) -> dict:
    wheels = WheelOdometry()
    if kind == "python":
        odometry: IOdometry = PythonOdometry(wheels)
    else:
        odometry = ManualOdometry(Pose(wheels.x, wheels.y, wheels.heading))
        odometry.record_poll_times()

    def publish() -> None:
        wheels.advance()
        if kind == "native":
            odometry.set_pose(Pose(wheels.x, wheels.y, wheels.heading))

    config = loc.LocalizationConfig(tick_period_ms=args.period_ms)
    config.particle_count = args.particles
    cpu_before = cpu_seconds()
    main_before = time.thread_time()
    wall_before = time.monotonic()
    service = loc.Localization(odometry, config)
    end = wall_before + args.seconds
    while time.monotonic() < end:
        publish()
        if busy:
            busy_work()
        else:
            time.sleep(0.005)
    service.stop()
    wall = time.monotonic() - wall_before
    service_cpu = (cpu_seconds() - cpu_before) - (time.thread_time() - main_before)
    del service

    times = odometry.times if kind == "python" else odometry.poll_times()
    gaps = [(b - a) * 1e3 for a, b in zip(times, times[1:])]
    if not gaps:
        raise SystemExit(f"busy_robot: only {len(times)} poll(s) recorded")
    return {
        "mean_gap_ms": sum(gaps) / len(gaps),
        "p99_gap_ms": percentile(gaps, 0.99),
        "max_gap_ms": max(gaps),
        "polls": len(times),
        "service_cpu_percent": 100.0 * service_cpu / wall,
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10.0, help="per row (default 10)")
    parser.add_argument("--particles", type=int, default=128)
    parser.add_argument("--period-ms", type=int, default=10)
    parser.add_argument("--json", metavar="FILE", help="also write the rows as JSON")
    args = parser.parse_args()
    if not (args.seconds > 0 and args.particles > 0 and args.period_ms > 0):
        parser.error("--seconds, --particles and --period-ms must be positive")

    default_switch = sys.getswitchinterval()
    rows = []
    cases = [
        ("Python IOdometry", "python", None),
        ("Python IOdometry, switch 1 ms", "python", 0.001),
        ("ManualOdometry (recommended)", "native", None),
    ]
    for label, kind, switch in cases:
        for busy in (False, True):
            sys.setswitchinterval(switch or default_switch)
            try:
                print(f"running {label}, {'busy' if busy else 'idle'} main thread...",
                      file=sys.stderr)
                row = run(kind, busy, args)
            finally:
                sys.setswitchinterval(default_switch)
            rows.append({"odometry": label, "main_thread": "busy" if busy else "idle", **row})

    # Other processes competing for the cores delay the tick thread whatever the odometry.
    load = os.getloadavg()[0]
    print(f"busy robot: N={args.particles}, period {args.period_ms} ms, "
          f"{args.seconds:g} s per row, Python switch interval {default_switch * 1e3:g} ms, "
          f"load average {load:.1f} on {os.cpu_count()} cores")
    header = (f"{'odometry':<31}{'main':>6}{'polls':>8}{'mean gap':>10}{'p99 gap':>10}"
              f"{'max gap':>10}{'service CPU':>13}")
    print(header)
    print("-" * len(header))
    for r in rows:
        print(f"{r['odometry']:<31}{r['main_thread']:>6}{r['polls']:>8}"
              f"{r['mean_gap_ms']:>8.2f}ms{r['p99_gap_ms']:>8.2f}ms{r['max_gap_ms']:>8.2f}ms"
              f"{r['service_cpu_percent']:>12.1f}%")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump({"particles": args.particles, "period_ms": args.period_ms,
                       "seconds": args.seconds, "rows": rows}, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
