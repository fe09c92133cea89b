#!/usr/bin/python3.11
"""What the flight recorder costs: the live service's share of one core with and without a
recorder, how fast a recorded run replays, and how large the files grow.

    PYTHONPATH=build/<preset>/python bench/recording.py [--seconds S] [--rounds R]
                                                       [--minutes M] [--json FILE]

Live cost. A live service at N = 128 (100 Hz ticks, a C++ odometry that moves every tick,
an observation with four surface readings every 100 ms) runs for S seconds without and then
with a recorder at the defaults (10 Hz particle snapshots, zstd chunks), alternating, R rounds
each. The figure is the CPU time of the threads other than the main one (the tick thread and
the recorder's writer), from the kernel's per-thread run times in ns, over the wall time, as
a percentage of one core, median of the rounds. The main thread paces the odometry and calls
observe(); its time is left out as the same Python loop runs either way.

Replay and size. A lock-step run of the filter unit at N = 128 over M minutes of simulated time
(the same inputs as above, on the competition table) is recorded with the defaults and a
simulated clock, then replayed; the ratio is recorded time over the replay's time (reading,
decompressing and comparing included), on the wall clock and in CPU time (the machine may be
shared). The file size per minute is that file's.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

from velmor import localization as loc
from velmor import record
from velmor.filter import EstimatorOptions, OdometryTracker, ParticleFilter
from velmor.foundation import Pose
from velmor.hal import ManualOdometry
from velmor.map import WorldMap

ROOT = Path(__file__).resolve().parents[1]
TABLE = Path(os.environ.get("VELMOR_TABLES_DIR", ROOT / "examples" / "tables")) / \
    "competition.ftmap.json"
TICK_S = 0.01
OBSERVE_EVERY = 10  # ticks


def pose_at(step: int) -> Pose:
    """A slow figure of eight over the table, 100 steps a second."""
    t = step * TICK_S
    return Pose(1.5 + 0.8 * math.sin(0.1 * t), 1.0 + 0.5 * math.sin(0.2 * t), 0.1 * t)


def surface_readings(step: int) -> list:
    kinds = (loc.SurfaceKind.LINE, loc.SurfaceKind.LINE, loc.SurfaceKind.WALL,
             loc.SurfaceKind.WALL)
    offsets = ((8.0, -3.0), (8.0, 3.0), (12.0, 0.0), (-12.0, 0.0))
    return [loc.SurfaceMeasurement(kind, offset, (step // 7 + i) % 3 == 0, 1.0)
            for i, (kind, offset) in enumerate(zip(kinds, offsets))]


def observation(pose: Pose, step: int) -> loc.Observation:
    o = loc.Observation(pose, (math.inf, math.inf, math.inf))
    o.surface_measurements = surface_readings(step)
    return o


def other_threads_cpu_ns() -> int:
    """Run time of every thread but the calling one, ns (Linux schedstat)."""
    total, me = 0, threading.get_native_id()
    for tid in os.listdir("/proc/self/task"):
        if int(tid) == me:
            continue
        try:
            with open(f"/proc/self/task/{tid}/schedstat", encoding="ascii") as stream:
                total += int(stream.read().split()[0])
        except OSError:  # the thread ended meanwhile
            pass
    return total


def live_share(table: WorldMap, seconds: float, path: Path | None) -> dict:
    odometry = ManualOdometry(pose_at(0))
    service = loc.Localization(odometry, loc.LocalizationConfig(particle_count=128), table)
    service.observe(loc.Observation(pose_at(0), (0.01, 0.01, 0.02)))
    recorder = record.attach(service, path) if path is not None else None
    time.sleep(0.2)  # first chunk, caches
    cpu0, wall0 = other_threads_cpu_ns(), time.perf_counter()
    step = 0
    next_at = wall0
    while time.perf_counter() - wall0 < seconds:
        step += 1
        odometry.set_pose(pose_at(step))
        if step % OBSERVE_EVERY == 0:
            service.observe(observation(service.get_pose(), step))
        next_at += TICK_S
        pause = next_at - time.perf_counter()
        if pause > 0:
            time.sleep(pause)
    cpu, wall = (other_threads_cpu_ns() - cpu0) / 1e9, time.perf_counter() - wall0
    row = {"share_pct": 100.0 * cpu / wall, "wall_s": wall}
    if recorder is not None:
        record.detach(service)
        stats = recorder.stats()
        row.update(dropped=stats["events_dropped"], skipped=stats["snapshots_skipped"])
    service.stop()
    return row


def lockstep_recording(table: WorldMap, minutes: float, path: Path) -> float:
    """Records a lock-step run; returns its recorded duration in seconds."""
    config = loc.LocalizationConfig(particle_count=128)
    pf = ParticleFilter(config, table, options=EstimatorOptions.specified())
    tracker = OdometryTracker()
    rec = record.Recorder(path, clock="simulated", wait_when_full=True)
    tracker.observe(pf, loc.Observation(pose_at(0), (0.01, 0.01, 0.02)), pose_at(0))
    rec.attached(pf, tracker)
    steps = int(round(minutes * 60.0 / TICK_S))
    for step in range(1, steps + 1):
        rec.set_time_ns(step * 10_000_000)
        reading = pose_at(step)
        rec.record_truth(reading)
        rec.apply(tracker, pf, reading)
        if step % OBSERVE_EVERY == 0:
            rec.observe(tracker, pf, observation(pf.estimate, step), reading)
    rec.close()
    return steps * TICK_S


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=5.0, help="per live round")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--minutes", type=float, default=3.0, help="of the lock-step run")
    parser.add_argument("--json", help="also write the figures as JSON")
    args = parser.parse_args()
    table = WorldMap.from_file(str(TABLE))

    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        print(f"recording a {args.minutes:g}-minute lock-step run at N = 128...",
              file=sys.stderr)
        run = work / "lockstep.mcap"
        duration = lockstep_recording(table, args.minutes, run)
        size = run.stat().st_size
        walls, cpus = [], []
        for _ in range(3):
            start, cpu = time.perf_counter(), time.process_time()
            result = record.replay(run)
            walls.append(time.perf_counter() - start)
            cpus.append(time.process_time() - cpu)
            if not result.all_matched:
                print("error: the lock-step recording did not replay bit for bit",
                      file=sys.stderr)
                return 1
        replay_s, replay_cpu_s = statistics.median(walls), statistics.median(cpus)

        print(f"live service at N = 128, {args.rounds} x {args.seconds:g} s each way...",
              file=sys.stderr)
        plain, recorded = [], []
        for i in range(args.rounds):
            plain.append(live_share(table, args.seconds, None))
            recorded.append(live_share(table, args.seconds, work / f"live{i}.mcap"))

    share_off = statistics.median(r["share_pct"] for r in plain)
    share_on = statistics.median(r["share_pct"] for r in recorded)
    figures = {
        "live_share_without_pct": round(share_off, 3),
        "live_share_with_pct": round(share_on, 3),
        "live_overhead_pp": round(share_on - share_off, 3),
        "live_dropped": sum(r["dropped"] for r in recorded),
        "live_snapshots_skipped": sum(r["skipped"] for r in recorded),
        "replay_recorded_s": duration,
        "replay_wall_s": round(replay_s, 4),
        "replay_realtime_ratio": round(duration / replay_s, 1),
        "replay_cpu_s": round(replay_cpu_s, 4),
        "replay_realtime_ratio_cpu": round(duration / replay_cpu_s, 1),
        "replay_estimates": int(result.estimates_compared),
        "file_bytes": size,
        "file_mb_per_min": round(size / 1e6 / (duration / 60.0), 3),
    }
    rows = [
        ("live service threads, no recorder", f"{share_off:.3f} %",
         "of one core; N = 128, 100 Hz, median"),
        ("live service threads, recording", f"{share_on:.3f} %",
         "tick + writer; 10 Hz snapshots, zstd"),
        ("recording overhead", f"{share_on - share_off:+.3f} pp", "target <= 0.1 pp"),
        ("events dropped / snapshots skipped",
         f"{figures['live_dropped']} / {figures['live_snapshots_skipped']}", "live rounds"),
        ("replay speed, wall clock", f"{figures['replay_realtime_ratio']:.0f}x real time",
         f"{duration / 60:g} min at N = 128 in {replay_s:.3f} s; target >= 1000x"),
        ("replay speed, CPU time", f"{figures['replay_realtime_ratio_cpu']:.0f}x real time",
         f"{replay_cpu_s:.3f} s of CPU"),
        ("file size", f"{figures['file_mb_per_min']:.2f} MB/min",
         "lock-step run, recorder defaults; target <= 3"),
    ]
    width = max(len(r[0]) for r in rows)
    print(f"{'flight recorder':{width}}  {'figure':>18}  notes")
    for name, value, note in rows:
        print(f"{name:{width}}  {value:>18}  {note}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as stream:
            json.dump(figures, stream, indent=2)
            stream.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
