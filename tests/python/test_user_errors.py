"""What a program gets wrong in its first hour: a cloud too large for the tick, values that
cannot be measurements, arguments of the wrong type, calls on a stopped service. Each gets an
error that names what was wrong, or a documented and counted outcome, and the service keeps its
state and goes on answering."""

from __future__ import annotations

import math
import re
import threading

import pytest

from velmor import localization as loc
from velmor import record, tables
from velmor.estimator import Estimator, EstimatorOptions
from velmor.filter import OdometryTracker, ParticleFilter
from velmor.foundation import Pose
from velmor.hal import IOdometry, ManualOdometry
from velmor.map import WorldMap

GENEROUS = 20.0  # seconds; only reached when something is broken
SERVICES = [loc.Localization, Estimator]


def line_reading(sensor=(0.0, 0.0), sigma_cm=1.0):
    seen = loc.Observation(Pose(), (math.inf, math.inf, math.inf))
    seen.surface_measurements = [
        loc.SurfaceMeasurement(loc.SurfaceKind.LINE, sensor, True, sigma_cm)]
    return seen


def in_time(call):
    """Runs call on a thread; its result, or a failure when it has not returned in GENEROUS."""
    outcome = {}
    worker = threading.Thread(target=lambda: outcome.setdefault("value", call()), daemon=True)
    worker.start()
    worker.join(GENEROUS)
    assert not worker.is_alive(), "the call never returned"
    return outcome["value"]


# --- a cloud too large for its tick ----------------------------------------------------------

@pytest.mark.parametrize("service_type", SERVICES)
def test_a_cloud_whose_ticks_overrun_their_period_keeps_answering(service_type):
    """A million particles take tens of milliseconds a tick against a 10 ms period: the ticks
    run late, yet every call gets the lock between two of them."""
    odometry = ManualOdometry(Pose(0.5, 0.5, 0.0))
    service = service_type(odometry, loc.LocalizationConfig(particle_count=1_000_000))
    try:
        assert in_time(lambda: service.wait_for_ticks(2, GENEROUS))
        for step in range(1, 6):
            odometry.set_pose(Pose(0.5 + 0.01 * step, 0.5, 0.0))
            assert in_time(service.get_pose) is not None
        in_time(lambda: service.observe(loc.Observation(Pose(0.56, 0.5, 0.0),
                                                        (0.01, 0.01, math.inf))))
        assert abs(in_time(service.get_pose).x - 0.56) < 0.01
        assert in_time(lambda: service.wait_for_ticks(1, GENEROUS)), "the ticks go on"
        if service_type is Estimator:
            assert service.tick_stats()["missed"] > 0
    finally:
        service.stop()


# --- waiting for a tick ------------------------------------------------------------------------

@pytest.mark.parametrize("service_type", SERVICES)
def test_wait_for_ticks_returns_once_a_tick_has_read_the_odometry(service_type):
    odometry = ManualOdometry(Pose(0.5, 0.5, 0.0))
    service = service_type(odometry, loc.LocalizationConfig(tick_period_ms=2, rng_seed=5))
    try:
        assert service.wait_for_ticks(timeout=GENEROUS)
        odometry.set_pose(Pose(0.55, 0.5, 0.0))
        polls = odometry.poll_count
        assert service.wait_for_ticks(3, timeout=None)
        assert odometry.poll_count >= polls + 3
        # The motion was taken before observe() re-anchors, so the estimate has it.
        service.observe(loc.Observation(Pose(), (math.inf, math.inf, math.inf)))
        assert abs(service.get_pose().x - 0.55) < 0.005
        assert service.wait_for_ticks(0)
        with pytest.raises(ValueError, match="timeout must be"):
            service.wait_for_ticks(1, -1.0)
        with pytest.raises(TypeError):
            service.wait_for_ticks(-1)
    finally:
        service.stop()
    assert not in_time(lambda: service.wait_for_ticks(1, GENEROUS)), "no loop: no wait"
    service.start()
    assert service.wait_for_ticks(1, GENEROUS)
    service.stop()


@pytest.mark.parametrize("period", [0, -5])
def test_an_estimator_with_back_to_back_ticks_runs_and_counts_no_missed_deadline(period):
    service = Estimator(ManualOdometry(), loc.LocalizationConfig(tick_period_ms=period))
    assert service.wait_for_ticks(200, GENEROUS)
    service.stop()
    assert service.tick_stats()["missed"] == 0


# --- values that cannot be measurements ---------------------------------------------------------

def negative_sigma(o):
    o.sigma = (0.01, -0.01, math.inf)


def negative_heading_sigma(o):
    o.sigma = (0.01, 0.01, -1.0)


def reading(**changes):
    def change(o):
        m = o.surface_measurements[0]
        for name, value in changes.items():
            setattr(m, name, value)
        o.surface_measurements = [m]
    return change


BAD_MEASUREMENTS = [
    (negative_sigma, r"sigma y is negative \(-0\.01\)"),
    (negative_heading_sigma, r"sigma heading is negative"),
    (reading(sigma_cm=-1.0), r"surface_measurements\[0\] sigma_cm is -1"),
    (reading(sigma_cm=math.nan), r"surface_measurements\[0\] sigma_cm is nan"),
    (reading(sensor=(math.nan, 0.0)), r"surface_measurements\[0\] sensor forward_cm is not finite"),
    (reading(sensor=(0.0, math.inf)), r"surface_measurements\[0\] sensor strafe_cm is not finite"),
]


def good_observation():
    observation = line_reading()
    observation.pose = Pose(0.5, 0.5, 0.0)
    observation.sigma = (0.02, 0.02, 0.05)
    return observation


@pytest.mark.parametrize("spoil, message", BAD_MEASUREMENTS)
def test_the_estimator_refuses_values_localization_clamps_and_keeps_its_state(spoil, message):
    service = Estimator(None, table_map="competition")
    try:
        service.observe(good_observation())
        before = (service.get_pose(), service.get_uncertainty().covariance.tolist())
        bad = good_observation()
        spoil(bad)
        with pytest.raises(ValueError, match=message):
            service.observe(bad)
        with pytest.raises(ValueError, match=message):
            service.observe(bad, capture_time_ns=Estimator.now_ns())
        assert (service.get_pose(), service.get_uncertainty().covariance.tolist()) == before
        service.observe(good_observation())  # and it goes on
    finally:
        service.stop()


@pytest.mark.parametrize("spoil, message", BAD_MEASUREMENTS)
def test_the_tracker_refuses_them_for_an_estimators_filter_only(spoil, message):
    table = WorldMap.from_file(str(tables.path("competition")))
    bad = good_observation()
    spoil(bad)
    tracked = ParticleFilter(table_map=table,
                             options=EstimatorOptions.specified(accumulate_weights=True))
    tracker = OdometryTracker()
    tracker.apply(tracked, Pose(0.5, 0.5, 0.0))
    estimate = tracked.estimate
    with pytest.raises(ValueError, match=message):
        tracker.observe(tracked, bad)
    assert tracked.estimate == estimate and tracker.initialized
    # The preset is Localization's filter, which takes the value as written.
    plain = ParticleFilter(table_map=table, options=EstimatorOptions.specified())
    plain_tracker = OdometryTracker()
    plain_tracker.apply(plain, Pose(0.5, 0.5, 0.0))
    plain_tracker.observe(plain, bad)


def test_localization_reads_a_negative_sigma_as_the_tightest_one():
    """A negative deviation is clamped, as zero is: a hard snap, bit for bit the same."""
    def snapped(sigma):
        service = loc.Localization(None, loc.LocalizationConfig(rng_seed=4))
        service.observe(loc.Observation(Pose(0.3, 0.4, 0.1), (0.05, 0.05, 0.05)))
        service.observe(loc.Observation(Pose(0.31, 0.4, 0.1), sigma))
        service.stop()
        return service.get_pose()

    assert snapped((-0.5, 0.05, math.inf)) == snapped((0.0, 0.05, math.inf))


class NanOdometry(IOdometry):
    """Reads NaN on calls 5 to 9, a pose otherwise."""

    def __init__(self):
        super().__init__()
        self.calls = 0

    def get_pose(self):
        self.calls += 1
        return Pose(math.nan if 5 <= self.calls < 10 else 0.5, 0.5, 0.0)


def test_non_finite_readings_and_a_missing_source_are_counted_apart():
    odometry = NanOdometry()
    service = Estimator(odometry, loc.LocalizationConfig(tick_period_ms=1))
    assert service.wait_for_ticks(20, GENEROUS)
    service.stop()
    stats = service.tick_stats()
    assert (stats["skipped"], stats["failed"], stats["idle"]) == (5, 0, 0)
    assert service.get_pose().x == pytest.approx(0.5, abs=0.01)

    sourceless = Estimator(None, loc.LocalizationConfig(tick_period_ms=1))
    assert sourceless.wait_for_ticks(5, GENEROUS)
    sourceless.stop()
    stats = sourceless.tick_stats()
    assert stats["idle"] == stats["passes"] >= 5 and stats["skipped"] == 0


# --- a stopped service ---------------------------------------------------------------------------

def test_the_estimator_refuses_observe_after_stop_until_started_again():
    odometry = ManualOdometry(Pose(0.5, 0.5, 0.0))
    service = Estimator(odometry, loc.LocalizationConfig(tick_period_ms=2))
    assert service.wait_for_ticks(2, GENEROUS)
    service.stop()
    pose = service.get_pose()
    with pytest.raises(RuntimeError, match=r"observe\(\) after stop\(\).*start\(\)"):
        service.observe(loc.Observation(Pose(0.6, 0.5, 0.0)))
    assert service.get_pose() == pose
    service.start()
    service.observe(loc.Observation(Pose(0.6, 0.5, 0.0)))
    assert service.get_pose().x == pytest.approx(0.6, abs=0.01)
    service.stop()


@pytest.mark.parametrize("service_type", SERVICES)
def test_attach_refuses_a_stopped_service_and_makes_no_file(service_type, tmp_path):
    service = service_type(ManualOdometry(), loc.LocalizationConfig(tick_period_ms=2))
    service.stop()
    path = tmp_path / "run.mcap"
    with pytest.raises(RuntimeError, match=f"the {service_type.__name__} is stopped"):
        record.attach(service, str(path))
    assert not path.exists()
    record.detach(service)  # nothing attached: nothing to do
    service.start()
    with record.attach(service, str(path)) as recorder:
        assert service.wait_for_ticks(3, GENEROUS)
    assert recorder.closed and path.stat().st_size > 0
    service.stop()


# --- arguments of the wrong type -----------------------------------------------------------------

class Offset:
    forward_cm = "ahead"
    strafe_cm = 0.0


RECORD_CONVERSIONS = [
    # (call, the records' exception type, what the message names)
    (lambda: loc.Observation(Pose(), "abc"), RuntimeError, "sigma must be 3 numbers"),
    (lambda: loc.Observation(Pose(), (1, "x", 2)), RuntimeError, r"sigma\[1\] must be a number"),
    (lambda: loc.SurfaceMeasurement(loc.SurfaceKind.LINE, "ab"), RuntimeError,
     "sensor must be a velmor.map.SensorOffset"),
    (lambda: loc.SurfaceMeasurement(loc.SurfaceKind.LINE, ("a", 1)), RuntimeError,
     r"not tuple \('a', 1\)"),
    (lambda: loc.SurfaceMeasurement(loc.SurfaceKind.LINE, Offset()), RuntimeError,
     "sensor.forward_cm must be a number"),
    (lambda: loc.Localization(None, table_map="competition"), RuntimeError,
     r"table_map must be a velmor.map.WorldMap or None.*velmor.tables.path\('competition'\)"),
    (lambda: loc.Localization(None, table_map=5), RuntimeError, "not int 5"),
    (lambda: Estimator(None, table_map=5), TypeError,
     "table_map must be a velmor.map.WorldMap, the name of a shipped table"),
    (lambda: Estimator(None, table_map="nowhere"), LookupError, "no shipped table 'nowhere'"),
]


@pytest.mark.parametrize("call, error, message", RECORD_CONVERSIONS)
def test_a_value_that_does_not_convert_names_the_argument(call, error, message):
    with pytest.raises(error, match=message) as raised:
        call()
    assert "Unable to cast" not in str(raised.value)


def test_a_refused_setter_keeps_the_previous_value():
    observation = loc.Observation(Pose(), (0.1, 0.2, 0.3))
    with pytest.raises(RuntimeError, match=r"sigma\[2\]"):
        observation.sigma = (0.1, 0.2, object())
    assert observation.sigma == (0.1, 0.2, 0.3)
    measurement = loc.SurfaceMeasurement(loc.SurfaceKind.LINE, (4.0, 1.0))
    with pytest.raises(RuntimeError, match="sensor.forward_cm"):
        measurement.sensor = Offset()
    assert measurement.sensor == (4.0, 1.0)


def test_the_estimator_takes_a_shipped_tables_name_for_the_map():
    by_name = Estimator(None, table_map="competition")
    by_map = Estimator(None, table_map=WorldMap.from_file(str(tables.path("competition"))))
    try:
        for service in (by_name, by_map):
            service.observe(good_observation())
            service.observe(line_reading((8.0, 0.0)))
        assert by_name.get_pose() == by_map.get_pose()
    finally:
        by_name.stop()
        by_map.stop()


# --- log lines -----------------------------------------------------------------------------------

class ThrowingOdometry(IOdometry):
    def get_pose(self):
        raise RuntimeError("encoder bus error")


def test_log_lines_name_their_component_and_give_seconds(capfd, monkeypatch):
    monkeypatch.setattr("sys.unraisablehook", lambda report: None)
    failing = loc.Localization(ThrowingOdometry(), loc.LocalizationConfig(tick_period_ms=1))
    assert failing.wait_for_ticks(2, GENEROUS)
    failing.stop()

    # A line reading where no particle sits near a line is a collision at once.
    service = Estimator(ManualOdometry(Pose(0.2, 0.2, 0.0)),
                        loc.LocalizationConfig(tick_period_ms=1),
                        EstimatorOptions.specified(detect_collisions=True,
                                                   unexplained_reading_cm=3.0),
                        table_map="competition")
    assert service.wait_for_ticks(3, GENEROUS)
    service.observe(line_reading())
    service.stop()
    assert service.get_recovery_status().detections == 1

    err = capfd.readouterr().err
    assert re.search(r"\[error\] localization: Localization: tick pass failed: .*encoder bus "
                     r"error", err), err
    assert re.search(r"\[warning\] localization: Estimator: collision #1 at "
                     r"\d+\.\d{3} s \(a reading no particle explains", err), err
    assert "/modules/" not in err and " ns " not in err
