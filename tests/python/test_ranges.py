"""Distance-sensor readings through Python: RangeReading checks its values, the filter unit,
the tracker and the estimator take readings, and a reading moves the cloud to the pose that
explains it."""

from __future__ import annotations

import math

import pytest

from velmor.estimator import Estimator, EstimatorOptions, RangeReading
from velmor.filter import OdometryTracker, ParticleFilter
from velmor.foundation import Pose
from velmor.localization import LocalizationConfig, Observation
from velmor.map import WorldMap


def table() -> WorldMap:
    m = WorldMap()
    m.width_cm = 300.0
    m.height_cm = 200.0
    return m


def blind() -> Observation:
    o = Observation()
    o.pose = Pose(1.0, 1.0, 0.0, 0.0)
    o.sigma = (math.inf, math.inf, math.inf)
    return o


def test_fields_equality_and_repr():
    r = RangeReading(sensor=(10.0, -2.0), direction_rad=0.5, distance_cm=80.0)
    assert (r.sensor.forward_cm, r.sensor.strafe_cm) == (10.0, -2.0)
    assert r.echo and r.distance_cm == 80.0 and r.max_range_cm == 400.0
    assert r == RangeReading(sensor=(10.0, -2.0), direction_rad=0.5, distance_cm=80.0)
    assert "distance_cm=80.0" in repr(r)
    assert RangeReading(echo=False, distance_cm=math.nan).echo is False


@pytest.mark.parametrize("kwargs, message", [
    (dict(distance_cm=-1.0), "distance_cm"),
    (dict(distance_cm=math.inf), "distance_cm"),
    (dict(half_angle_rad=0.0), "half_angle_rad"),
    (dict(half_angle_rad=1.6), "half_angle_rad"),
    (dict(sigma_cm=0.0), "sigma_cm"),
    (dict(max_range_cm=math.nan), "max_range_cm"),
])
def test_bad_readings_raise_value_error(kwargs, message):
    with pytest.raises(ValueError, match=message):
        RangeReading(**kwargs)


def test_a_reading_moves_the_cloud_and_a_bad_one_changes_nothing():
    config = LocalizationConfig()
    config.particle_count = 400
    f = ParticleFilter(config, table())
    f.seed(Pose(1.5, 1.0, 0.0, 0.0), (0.4, 0.01, 0.001))
    before = f.positions.copy()
    spoiled = RangeReading(distance_cm=100.0)
    spoiled.sigma_cm = 0.0  # fields may be changed; observe() checks them again
    with pytest.raises(ValueError, match="sigma_cm"):
        f.observe(blind(), ranges=[RangeReading(distance_cm=100.0), spoiled])
    assert (f.positions == before).all()
    # The right border at 3 m, 100 cm ahead: the robot is at x = 2 m.
    for _ in range(3):
        f.observe(blind(), ranges=[RangeReading(distance_cm=100.0, sigma_cm=1.0)])
    assert f.estimate.x == pytest.approx(2.0, abs=0.03)


def test_tracker_and_estimator_take_readings():
    f = ParticleFilter(LocalizationConfig(), table(), EstimatorOptions())
    tracker = OdometryTracker()
    o = blind()
    o.sigma = (0.05, 0.05, 0.05)
    tracker.observe(f, o, ranges=[RangeReading(distance_cm=200.0)])
    assert len(f) == LocalizationConfig().particle_count
    service = Estimator(None, LocalizationConfig(), EstimatorOptions(), table())
    try:
        service.observe(o, ranges=[RangeReading(distance_cm=200.0)])
        with pytest.raises(ValueError, match="half_angle_rad"):
            bad = RangeReading()
            bad.half_angle_rad = -1.0
            service.observe(o, ranges=[bad])
    finally:
        service.stop()
