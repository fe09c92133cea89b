"""Many Python threads against services with a Python odometry: no deadlock, crash or NaN."""

import gc
import math
import os
import threading

from velmor import localization as loc
from velmor.foundation import Pose
from velmor.hal import IOdometry

TIMEOUT = 60.0  # generous: only reached on a deadlock


class DriftingOdometry(IOdometry):
    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()
        self.calls = 0

    def get_pose(self):
        with self.lock:
            self.calls += 1
            step = self.calls % 400
        if step == 399:
            return Pose(math.nan, 0.0, 0.0)  # a bad reading now and then is skipped
        return Pose(0.5 + 0.0005 * step, 0.5, 0.001 * step)


def test_callers_owner_restarts_and_deletion_from_another_thread():
    config = loc.LocalizationConfig(tick_period_ms=1, particle_count=64)
    service = loc.Localization(DriftingOdometry(), config)
    stop = threading.Event()
    failures = []

    def caller(index):
        observation = loc.Observation(Pose(0.55, 0.5, 0.0), (0.05, 0.05, math.inf))
        bad = loc.Observation(Pose(math.inf, 0.5, 0.0), (0.05, 0.05, math.inf))
        try:
            calls = 0
            while not stop.is_set() and calls < 2000:
                calls += 1
                if calls % 7 == index:
                    service.observe(observation)
                if calls % 50 == index:
                    try:
                        service.observe(bad)
                    except ValueError:
                        pass
                pose = service.get_pose()
                if not all(math.isfinite(v) for v in (pose.x, pose.y, pose.heading)):
                    failures.append(f"non-finite estimate {pose!r}")
                    return
        except Exception as error:  # reported below
            failures.append(repr(error))

    callers = [threading.Thread(target=caller, args=(i,)) for i in range(8)]
    for thread in callers:
        thread.start()
    for _ in range(200):
        service.stop()
        service.start()
    stop.set()
    for thread in callers:
        thread.join(TIMEOUT)
        assert not thread.is_alive(), "a caller is stuck"
    assert failures == []

    # The last share is dropped on a thread other than the creator's.
    tasks_before = len(os.listdir("/proc/self/task"))
    holder = [service]
    del service
    deleter = threading.Thread(target=holder.clear)
    deleter.start()
    deleter.join(TIMEOUT)
    assert not deleter.is_alive(), "deleting the service hung"
    gc.collect()
    assert len(os.listdir("/proc/self/task")) < tasks_before


def test_many_short_lived_services():
    odometry = DriftingOdometry()
    for i in range(100):
        service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=i % 3))
        service.observe(loc.Observation(Pose(0.5, 0.5, 0.0)))
        assert math.isfinite(service.get_pose().x)
        del service
