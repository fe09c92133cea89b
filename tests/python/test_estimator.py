"""velmor.estimator and the filter unit's options: options checked by name, the recommended
defaults, the preset giving Localization's bits, the uncertainty, and late observations."""

import math
import time

import numpy as np
import pytest

from velmor import estimator as est
from velmor import filter as vf
from velmor import localization as loc
from velmor.foundation import Pose
from velmor.hal import ManualOdometry

MS = 1_000_000
INF = math.inf


# --- options ----------------------------------------------------------------------------------

def test_options_take_keywords_and_describe_every_field():
    options = est.EstimatorOptions(motion_model=est.MotionModel.PARTICLE_FRAME,
                                   accumulate_weights=True, history_ms=800, edge_sigma_cm=0.5)
    values = options.to_dict()
    assert values["motion_model"] == est.MotionModel.PARTICLE_FRAME
    assert values["accumulate_weights"] is True and values["history_ms"] == 800
    fields = est.EstimatorOptions.fields()
    assert [f["name"] for f in fields] == list(values)
    defaults = est.EstimatorOptions().to_dict()
    assert all(f["default"] == defaults[f["name"]] for f in fields)
    assert all(f["low"] <= f["high"] and f["meaning"] for f in fields)
    assert est.EstimatorOptions() == est.EstimatorOptions() != options
    assert "history_ms=800" in repr(options)


@pytest.mark.parametrize("field, value, error", [
    ("history_ms", -1, ValueError),
    ("history_ms", 60_001, ValueError),
    ("edge_sigma_cm", 0.0, ValueError),
    ("along_noise_per_m", math.nan, ValueError),
    ("injection", 3, ValueError),
    ("injection_gate_sigmas", -2.0, ValueError),
    ("motion_model", "particle", TypeError),
    ("history_ms", 1.5, TypeError),
    ("no_such_field", 1, TypeError),
])
def test_bad_options_are_refused_by_name(field, value, error):
    with pytest.raises(error, match=field):
        est.EstimatorOptions(**{field: value})
    options = est.EstimatorOptions()
    if hasattr(options, field):
        before = options.to_dict()
        with pytest.raises(error, match=field):
            setattr(options, field, value)
        assert options.to_dict() == before, "a refused value changes nothing"


def test_enumerations_accept_their_numbers():
    options = est.EstimatorOptions(motion_model=1, injection=2)
    assert options.motion_model == est.MotionModel.PARTICLE_FRAME
    assert options.injection == est.Injection.ON_DISAGREEMENT


# --- the filter unit with options ---------------------------------------------------------------

def drive(unit, tracker, steps, step=0.005, start=0):
    """Odometry driving along its x, a reading every 10 ms from time `start`."""
    for k in range(steps + 1):
        tracker.apply(unit, Pose(step * k, 0.0, 0.0), time_ns=start + k * 10 * MS)
    return start + steps * 10 * MS


def fix(x, y, heading, sigma=(0.01, 0.01, 0.02)):
    return loc.Observation(Pose(x, y, heading), sigma)


def test_built_without_options_the_filter_and_the_service_are_the_recommended_estimator():
    recommended = est.EstimatorOptions()
    assert recommended != est.EstimatorOptions.specified()
    assert recommended.motion_model == est.MotionModel.PARTICLE_FRAME
    assert recommended.detect_collisions and recommended.adaptive_count
    assert est.EstimatorOptions(history_ms=800) == est.EstimatorOptions.specified(
        **{**recommended.to_dict(), "history_ms": 800}), "keywords change the recommended values"
    assert vf.ParticleFilter().options == recommended
    service = est.Estimator(None)
    try:
        assert service.options == recommended
    finally:
        service.stop()
    fields = est.EstimatorOptions.fields()
    specified = est.EstimatorOptions.specified().to_dict()
    assert all(f["specified"] == specified[f["name"]] for f in fields)


def test_the_preset_changes_no_bit_of_localizations_filter_timed_or_not():
    config = loc.LocalizationConfig(rng_seed=3)
    plain = vf.ParticleFilter(config, None, est.EstimatorOptions.specified())
    optioned = vf.ParticleFilter(config, None, est.EstimatorOptions.specified())
    plain_tracker, timed_tracker = vf.OdometryTracker(), vf.OdometryTracker()
    for k in range(40):
        reading = Pose(0.3 + 0.004 * k, 0.2 + 0.001 * k, 0.01 * k)
        plain_tracker.apply(plain, reading)
        timed_tracker.apply(optioned, reading, time_ns=k * 10 * MS)
        if k % 10 == 9:
            plain_tracker.observe(plain, fix(0.3 + 0.004 * k, 0.2, 0.0), reading)
            timed_tracker.observe(optioned, fix(0.3 + 0.004 * k, 0.2, 0.0), reading)
    assert np.array_equal(plain.positions, optioned.positions)
    assert np.array_equal(plain.headings, optioned.headings)
    assert np.array_equal(plain.weights, optioned.weights)
    assert optioned.options == est.EstimatorOptions.specified() and optioned.clock == 39 * 10 * MS


def test_uncertainty_is_the_clouds_covariance():
    # Without the recommended options' floor on what is reported.
    unit = vf.ParticleFilter(loc.LocalizationConfig(particle_count=500, rng_seed=9), None,
                             est.EstimatorOptions.specified())
    unit.seed(Pose(1.0, 1.0, 3.1), (0.02, 0.05, 0.1))
    u = unit.uncertainty()
    assert u.particle_count == 500 and u.effective_sample_size == pytest.approx(500.0)
    cov = u.covariance
    assert cov.shape == (3, 3) and np.allclose(cov, cov.T)
    positions = unit.positions.astype(np.float64)
    assert cov[:2, :2] == pytest.approx(np.cov(positions.T, bias=True), rel=1e-9, abs=1e-15)
    assert math.sqrt(cov[2, 2]) == pytest.approx(0.1, rel=0.15), "headings wrap about +-pi"


def late_fix_unit(options=None):
    config = loc.LocalizationConfig(rng_seed=5, observation_injection_ratio=1.0)
    options = options or est.EstimatorOptions.specified(motion_model=est.MotionModel.PARTICLE_FRAME)
    return vf.ParticleFilter(config, None, options), vf.OdometryTracker()


def test_a_late_fix_lands_where_the_robot_is_now():
    unit, tracker = late_fix_unit()
    now = drive(unit, tracker, 100)
    # The true pose is (odometry x + 1, 0.5); captured 80 ms ago, the robot was 4 cm back.
    tracker.observe(unit, fix(1.0 + 0.5 - 0.04, 0.5, 0.0, (1e-4, 1e-4, 1e-4)),
                    capture_time_ns=now - 80 * MS)
    assert unit.estimate.x == pytest.approx(1.5, abs=1e-3)
    assert unit.estimate.y == pytest.approx(0.5, abs=1e-3)


def test_a_standing_robots_late_fix_equals_a_fix_now():
    now_unit, now_tracker = late_fix_unit()
    late_unit, late_tracker = late_fix_unit()
    now = drive(now_unit, now_tracker, 30, step=0.0)
    drive(late_unit, late_tracker, 30, step=0.0)
    now_tracker.observe(now_unit, fix(1.0, 0.5, 0.3), capture_time_ns=now)
    late_tracker.observe(late_unit, fix(1.0, 0.5, 0.3), capture_time_ns=now - 250 * MS)
    assert np.array_equal(now_unit.positions, late_unit.positions)
    assert np.array_equal(now_unit.weights, late_unit.weights)


@pytest.mark.parametrize("age_ms, message", [(-1, "in the future"),
                                             (1501, "older than the odometry history")])
def test_a_capture_it_cannot_place_is_refused_and_changes_nothing(age_ms, message):
    unit, tracker = late_fix_unit()
    now = drive(unit, tracker, 300)
    before = unit.copy()
    with pytest.raises(ValueError, match=message):
        tracker.observe(unit, fix(1.0, 0.5, 0.0), capture_time_ns=now - age_ms * MS)
    assert np.array_equal(unit.positions, before.positions)
    assert np.array_equal(unit.weights, before.weights)


def test_time_running_backwards_is_refused():
    unit, tracker = late_fix_unit()
    now = drive(unit, tracker, 5)
    with pytest.raises(ValueError, match="backwards"):
        tracker.apply(unit, Pose(0.1, 0.0, 0.0), time_ns=now - 1)
    with pytest.raises(ValueError, match="backwards"):
        unit.move(Pose(0.01, 0.0, 0.0), start_heading=0.0, time_ns=now - 1)
    unit.move(Pose(0.01, 0.0, 0.0))
    assert unit.clock is None, "an untimed step stops the clock"


# --- the live service ---------------------------------------------------------------------------

def test_the_service_gives_localizations_estimates_with_the_preset():
    # Without odometry nothing ticks: both services see the same observations alone.
    config = loc.LocalizationConfig(rng_seed=11)
    reference = loc.Localization(None, config)
    service = est.Estimator(None, config, est.EstimatorOptions.specified())
    try:
        for k in range(5):
            observation = fix(0.5 + 0.01 * k, 0.4, 0.1 * k)
            reference.observe(observation)
            service.observe(observation)
            assert service.get_pose() == reference.get_pose()
    finally:
        reference.stop()
        service.stop()


def test_the_service_reports_uncertainty_and_refuses_bad_captures():
    odometry = ManualOdometry()
    odometry.set_pose(Pose(0.5, 0.5, 0.0))
    service = est.Estimator(odometry, loc.LocalizationConfig(tick_period_ms=2),
                            est.EstimatorOptions.specified(
                                motion_model=est.MotionModel.PARTICLE_FRAME))
    try:
        deadline = time.monotonic() + 10.0
        while service.get_uncertainty().particle_count == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        u = service.get_uncertainty()
        assert u.particle_count == 128 and u.covariance.shape == (3, 3)
        assert service.options.motion_model == est.MotionModel.PARTICLE_FRAME
        now = est.Estimator.now_ns()
        assert abs(now - time.monotonic_ns()) < 10**9, "the odometry's clock is time.monotonic"
        with pytest.raises(ValueError, match="in the future"):
            service.observe(fix(0.5, 0.5, 0.0), capture_time_ns=now + 10**9)
        time.sleep(0.05)
        with pytest.raises(ValueError, match="older than the odometry history"):
            service.observe(fix(0.5, 0.5, 0.0), capture_time_ns=now - 10 * 10**9)
        service.observe(fix(0.52, 0.5, 0.0), capture_time_ns=time.monotonic_ns() - 20 * MS)
        assert service.get_pose().x == pytest.approx(0.52, abs=0.02)
    finally:
        service.stop()
        service.stop()


# --- readings between ticks ---------------------------------------------------------------------

@pytest.mark.parametrize("fold, travelled", [(True, 0.602), (False, 0.302)])
def test_observing_between_ticks_keeps_the_motion_only_when_folded(fold, travelled):
    # 4 mm a 10 ms tick and an observation with nothing to say 2 mm after each: folded, every
    # millimetre counts; otherwise each observation's re-anchor drops the 2 mm before it.
    options = est.EstimatorOptions.specified(fold_pending_motion=fold)
    unit, tracker = vf.ParticleFilter(loc.LocalizationConfig(), None, options), vf.OdometryTracker()
    nothing = loc.Observation()
    nothing.sigma = [math.inf] * 3
    for k in range(151):
        at_tick = 0.2 + 0.004 * k
        tracker.apply(unit, Pose(at_tick, 0.5, 0.0), time_ns=k * 10 * MS)
        tracker.observe(unit, nothing, Pose(at_tick + 0.002, 0.5, 0.0))
    assert unit.estimate.x - 0.2 == pytest.approx(travelled, abs=0.01)

