#!/usr/bin/python3.11
"""The live estimator observed between its ticks against the same drive in lock step.

    between_ticks.py [--seconds 6] [--speed 0.4] [--hz 20] [--runs 3]

The live Estimator ticks itself at 100 Hz while this script moves a ManualOdometry along an
arc in real time and observes at --hz, half a tick after a tick would have polled; the
observations say nothing (every sigma infinite), so whatever the estimate travels it owes to
the odometry. The lock-step run drives the filter unit over the same readings, one tick per
10 ms, each observation right after a tick. Both start from the recommended estimator options,
with fold_pending_motion on and off. Reported: how far the live run ends from the lock-step
one and from the odometry, the median over --runs.
"""

import argparse
import math
import statistics
import threading
import time

from velmor import estimator as ve
from velmor import filter as vf
from velmor import localization as loc
from velmor.foundation import Pose
from velmor.hal import ManualOdometry

TICK_S = 0.01


def route(t, speed):
    # An arc of 2 m radius from (0.3, 0.3), heading along it.
    radius = 2.0
    angle = speed * t / radius
    return Pose(0.3 + radius * math.sin(angle), 0.3 + radius * (1.0 - math.cos(angle)), 0.0,
                angle)


def nothing():
    observation = loc.Observation()
    observation.sigma = [math.inf, math.inf, math.inf]
    return observation


def options_with(fold):
    return ve.EstimatorOptions(fold_pending_motion=fold)  # the recommended, folding or not


def live_run(options, seconds, speed, hz):
    odometry = ManualOdometry(route(0.0, speed))
    service = ve.Estimator(odometry, loc.LocalizationConfig(), options)
    try:
        service.wait_for_ticks(2)
        start = time.monotonic()
        next_observation = start + 1.0 / hz + TICK_S / 2
        while True:
            now = time.monotonic()
            t = now - start
            if t >= seconds:
                break
            odometry.set_pose(route(t, speed))
            if now >= next_observation:
                service.observe(nothing())
                next_observation += 1.0 / hz
            time.sleep(0.001)
        end = route(seconds, speed)
        odometry.set_pose(end)
        service.wait_for_ticks(2)
        return service.get_pose(), end
    finally:
        service.stop()


def lock_step_run(options, seconds, speed, hz):
    unit = vf.ParticleFilter(loc.LocalizationConfig(), None, options)
    tracker = vf.OdometryTracker()
    ticks = round(seconds / TICK_S)
    every = max(1, round(1.0 / (hz * TICK_S)))
    for k in range(ticks + 1):
        reading = route(k * TICK_S, speed)
        tracker.apply(unit, reading, k * 10_000_000)
        if k and k % every == 0:
            tracker.observe(unit, nothing(), reading)
    return unit.estimate


def distance(a, b):
    return math.hypot(a.x - b.x, a.y - b.y)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=6.0)
    parser.add_argument("--speed", type=float, default=0.4, help="m/s")
    parser.add_argument("--hz", type=float, default=20.0, help="observations a second")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    print(f"{args.seconds:g} s at {args.speed:g} m/s ({args.seconds * args.speed:.2f} m), "
          f"observed at {args.hz:g} Hz between ticks; median of {args.runs} runs")
    print(f"{'fold_pending_motion':>20} | {'live vs lock step, cm':>22} | "
          f"{'live vs odometry, cm':>21} | {'lock step vs odometry, cm':>26}")
    for fold in (False, True):
        options = options_with(fold)
        reference = lock_step_run(options, args.seconds, args.speed, args.hz)
        to_lock, to_odometry = [], []
        for _ in range(args.runs):
            pose, end = live_run(options, args.seconds, args.speed, args.hz)
            to_lock.append(100 * distance(pose, reference))
            to_odometry.append(100 * distance(pose, end))
        lock_error = 100 * distance(reference, route(args.seconds, args.speed))
        print(f"{'on' if fold else 'off':>20} | {statistics.median(to_lock):22.2f} | "
              f"{statistics.median(to_odometry):21.2f} | {lock_error:26.2f}")


if __name__ == "__main__":
    main()
