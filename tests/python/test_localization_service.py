"""The bound Localization service: construction, lifecycle, threads and Python odometry."""

import gc
import math
import os
import threading
import time
import weakref

import pytest

from velmor import localization as loc
from velmor.foundation import Pose
from velmor.hal import IOdometry, ManualOdometry
from velmor.map import WorldMap

GENEROUS = 20.0  # seconds; only reached when something is broken


def native_thread_count():
    return len(os.listdir("/proc/self/task"))


def wait_until(predicate, timeout=GENEROUS):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


class CountingOdometry(IOdometry):
    def __init__(self, pose=None, fail_every=0):
        super().__init__()
        self.pose = pose or Pose()
        self.calls = 0
        self.fail_every = fail_every
        self.lock = threading.Lock()

    def get_pose(self):
        with self.lock:
            self.calls += 1
            calls = self.calls
        if self.fail_every and calls % self.fail_every == 0:
            raise KeyError("wheel encoder unplugged")
        return self.pose


def test_default_config_is_the_default_record():
    # Same seed and noise: identical observations give bit-identical estimates.
    a = loc.Localization(None)
    b = loc.Localization(None, loc.LocalizationConfig())
    for x in (0.1, 0.2, 0.3):
        observation = loc.Observation(Pose(x, 0.5, 0.25), (0.01, 0.02, math.inf))
        a.observe(observation)
        b.observe(observation)
        assert a.get_pose() == b.get_pose()


def test_null_odometry_reseeds_at_each_observation():
    service = loc.Localization(None)
    assert service.get_pose() == Pose()
    service.observe(loc.Observation(Pose(1.0, 0.5, 0.25), (0.01, 0.01, 0.01)))
    first = service.get_pose()
    assert math.isclose(first.x, 1.0, abs_tol=0.01)
    service.observe(loc.Observation(Pose(-1.0, 0.0, 0.0), (math.inf,) * 3))
    assert math.isclose(service.get_pose().x, -1.0, abs_tol=0.01)


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((ManualOdometry(), None), {}, TypeError),
        ((ManualOdometry(),), {"table_map": 5}, RuntimeError),
        (("odometry",), {}, TypeError),
        ((None,), {"config": 3}, TypeError),
    ],
)
def test_bad_arguments_build_nothing(args, kwargs, error):
    before = native_thread_count()
    with pytest.raises(error):
        loc.Localization(*args, **kwargs)
    assert native_thread_count() == before


def test_start_and_stop_are_idempotent():
    odometry = ManualOdometry()
    service = loc.Localization(odometry, table_map=None)
    threads = native_thread_count()
    service.start()
    assert native_thread_count() == threads
    service.stop()
    service.stop()
    assert native_thread_count() == threads - 1
    polls = odometry.poll_count
    service.start()
    assert wait_until(lambda: odometry.poll_count > polls)
    service.stop()


def test_get_pose_returns_independent_snapshots():
    service = loc.Localization(None)
    a, b = service.get_pose(), service.get_pose()
    assert a is not b
    a.x = 3.0
    assert service.get_pose().x == 0.0


def test_python_odometry_drives_the_service_and_stop_returns():
    odometry = CountingOdometry(Pose(0.2, 0.1, 0.0))
    service = loc.Localization(odometry)
    assert wait_until(lambda: odometry.calls >= 3)
    odometry.pose = Pose(0.3, 0.1, 0.0)
    assert wait_until(lambda: service.get_pose().x > 0.29)
    service.stop()
    calls = odometry.calls
    time.sleep(0.05)
    assert odometry.calls == calls


def test_service_alone_keeps_a_python_odometry_alive_and_then_releases_it():
    odometry = CountingOdometry(Pose(0.4, 0.4, 0.0))
    alive = weakref.ref(odometry)
    service = loc.Localization(odometry)
    del odometry
    gc.collect()
    assert wait_until(lambda: service.get_pose().x > 0.39)
    service.observe(loc.Observation(Pose(0.4, 0.4, 0.0)))  # also polls the odometry
    assert alive() is not None and alive().calls > 0
    del service
    gc.collect()
    assert alive() is None, "the service's share must not leak the Python object"


def test_deleting_a_running_service_joins_its_thread():
    odometry = CountingOdometry()
    threads = native_thread_count()
    service = loc.Localization(odometry)
    assert native_thread_count() == threads + 1
    assert wait_until(lambda: odometry.calls >= 2)
    del service
    gc.collect()
    assert native_thread_count() == threads
    calls = odometry.calls
    time.sleep(0.05)
    assert odometry.calls == calls


def test_tick_errors_are_reported_as_unraisable_and_the_loop_goes_on(monkeypatch):
    reports = []
    monkeypatch.setattr("sys.unraisablehook", reports.append)
    odometry = CountingOdometry(fail_every=2)
    service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=1))
    assert wait_until(lambda: odometry.calls >= 20)
    service.stop()
    assert reports, "the first failure is always reported"
    assert isinstance(reports[0].exc_value, KeyError)
    assert reports[0].exc_traceback is not None


def test_odometry_errors_inside_observe_reach_the_caller():
    odometry = CountingOdometry()
    service = loc.Localization(odometry)
    service.stop()
    odometry.fail_every = 1  # only now, so the tick thread never sees a failure
    with pytest.raises(KeyError):
        service.observe(loc.Observation(Pose(0.1, 0.1, 0.0)))
    assert math.isclose(service.get_pose().x, 0.1, abs_tol=0.01)


def test_non_finite_observations_are_rejected():
    service = loc.Localization(None)
    with pytest.raises(ValueError, match="x"):
        service.observe(loc.Observation(Pose(math.nan, 0.0), (0.1, 0.1, 0.1)))
    assert service.get_pose() == Pose()


def test_surface_readings_use_the_service_copy_of_the_map(tables_dir):
    table = WorldMap.from_file(tables_dir / "small.ftmap.json")
    line = table.lines()[0]
    x_cm = (line.start_x + line.end_x) / 2
    y_cm = (line.start_y + line.end_y) / 2
    service = loc.Localization(None, table_map=table)
    table.segments = []  # the service keeps its own copy
    observation = loc.Observation(Pose(x_cm / 100 + 0.02, y_cm / 100 + 0.02, 0.0), (0.05, 0.05, 0.05))
    observation.surface_measurements = [loc.SurfaceMeasurement(loc.SurfaceKind.LINE, (0, 0), True, 0.5)]
    service.observe(observation)
    assert math.isfinite(service.get_pose().x)


def test_concurrent_callers_from_python_threads():
    odometry = CountingOdometry(Pose(0.5, 0.5, 0.0))
    service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=1, particle_count=64))
    errors = []

    def caller():
        try:
            for i in range(100):
                if i % 5 == 0:
                    service.observe(loc.Observation(Pose(0.5, 0.5, 0.0), (0.05, 0.05, math.inf)))
                assert math.isfinite(service.get_pose().x)
        except Exception as error:  # surfaced below
            errors.append(error)

    workers = [threading.Thread(target=caller) for _ in range(4)]
    for worker in workers:
        worker.start()
    for _ in range(5):
        service.stop()
        service.start()
    for worker in workers:
        worker.join()
    del service
    assert errors == []
