#!/usr/bin/python3.11
"""What watching live costs: the tick's cost with the live server as its recorder, the latency
from a tick to the clients, and what a client that never reads costs the others.

    PYTHONPATH=build/<preset>/python bench/live.py [--seconds S] [--json FILE]

A lock-step filter unit at N = 128 on the competition table steps at 100 Hz, paced to real time
(a motion step every 10 ms, an observation with four surface readings every 100 ms), for S
seconds in each configuration:

  none       no recorder
  3 clients  the live server, three Node clients (tools/live-check) subscribed to every channel
  +stalled   the same, and a fourth client that subscribes and then never reads

Tick cost: the median and p99 wall time of tracker.apply() (the step and the recorder's copy),
in microseconds; the Python call is the same in every row. Latency: tick to client of the pose
channel (the server's receive timestamp against the client's wall clock), p50/p99/max in ms
over the three reading clients. Drops: messages the server dropped for full client queues.
"""

from __future__ import annotations

import argparse
import json
import math
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
CHECKER = REPO / "tools" / "live-check" / "check.mjs"


def run(seconds: float, clients: int, stalled: bool) -> dict:
    from velmor import live, localization as loc
    from velmor.filter import EstimatorOptions, OdometryTracker, ParticleFilter
    from velmor.foundation import Pose
    from velmor.map import SensorOffset, WorldMap

    table = WorldMap()
    table.load_ftmap(REPO / "examples" / "tables" / "competition.ftmap.json")
    pf = ParticleFilter(loc.LocalizationConfig(particle_count=128, rng_seed=5), table,
                        options=EstimatorOptions.specified())
    tracker = OdometryTracker()
    server = live.serve(None) if clients or stalled else None
    node = shutil.which("node")
    procs = []
    if server is not None:
        server.attached(pf, tracker)
        ws = f"ws://127.0.0.1:{server.port}/"
        budget = str(seconds + 1.0)
        procs = [subprocess.Popen([node, str(CHECKER), ws, "--seconds", budget],
                                  stdout=subprocess.PIPE, text=True) for _ in range(clients)]
        if stalled:
            procs.append(subprocess.Popen([node, str(CHECKER), ws, "--seconds", budget, "--stall"],
                                          stdout=subprocess.PIPE, text=True))
        time.sleep(1.0)  # the clients connect and subscribe
    sensors = []
    for fwd, side in ((8, 5), (8, -5), (-8, 5), (-8, -5)):
        m = loc.SurfaceMeasurement()
        m.sensor = SensorOffset(fwd, side)
        m.detected = False
        sensors.append(m)
    costs = []
    start = time.monotonic()
    steps = int(seconds * 100)
    x, y, heading = 0.5, 0.5, 0.0
    for i in range(steps):
        heading += 0.002
        x += 0.002 * math.cos(heading)
        y += 0.002 * math.sin(heading)
        reading = Pose(x, y, heading)
        t0 = time.perf_counter_ns()
        tracker.apply(pf, reading, recorder=server)
        costs.append((time.perf_counter_ns() - t0) / 1000.0)
        if i % 10 == 0:
            o = loc.Observation(Pose(x, y, heading), (0.02, 0.02, 0.05))
            o.surface_measurements = sensors
            tracker.observe(pf, o, reading, recorder=server)
        pause = start + (i + 1) * 0.01 - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    costs.sort()
    row = {"tick_median_us": statistics.median(costs),
           "tick_p99_us": costs[int(0.99 * len(costs))]}
    latencies = []
    for k, p in enumerate(procs):
        out, _ = p.communicate(timeout=60)
        summary = json.loads(out)
        if k < clients:
            latencies.append(summary["latency_ms"])
    if server is not None:
        stats = server.stats()
        server.stop()
        row["dropped"] = stats["messages_dropped"]
        row["events_dropped"] = stats["events_dropped"]
        row["latency_p50_ms"] = statistics.median(l["p50"] for l in latencies)
        row["latency_p99_ms"] = max(l["p99"] for l in latencies)
        row["latency_max_ms"] = max(l["max"] for l in latencies)
    return row


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--json")
    args = parser.parse_args()
    if shutil.which("node") is None or not (CHECKER.parent / "node_modules").is_dir():
        print("bench/live.py needs Node.js and tools/live-check's packages (scripts/setup)")
        return 2
    rows = {"none": run(args.seconds, 0, False),
            "3 clients": run(args.seconds, 3, False),
            "3 clients +stalled": run(args.seconds, 3, True)}
    print(f"{'':20}{'tick p50 us':>12}{'tick p99 us':>12}{'lat p50 ms':>11}{'lat p99 ms':>11}"
          f"{'lat max ms':>11}{'dropped':>9}")
    for name, r in rows.items():
        lat = (f"{r['latency_p50_ms']:11.2f}{r['latency_p99_ms']:11.2f}{r['latency_max_ms']:11.2f}"
               f"{r['dropped']:9d}" if "latency_p50_ms" in r else f"{'-':>11}{'-':>11}{'-':>11}{'-':>9}")
        print(f"{name:20}{r['tick_median_us']:12.1f}{r['tick_p99_us']:12.1f}{lat}")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(rows, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
