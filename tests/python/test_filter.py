"""velmor.filter: the particle filter unit driven step by step from Python."""

import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from velmor import filter as vf
from velmor import localization as loc
from velmor.foundation import Pose
from velmor.hal import ManualOdometry
from velmor.map import SensorOffset, WorldMap

# The filter these tests pin down: Localization's, which a filter built without options is not.
SPECIFIED = vf.EstimatorOptions.specified()

INF = math.inf
NAN = math.nan

# --- strategies -------------------------------------------------------------------------------

metres = st.floats(-5.0, 5.0, allow_nan=False, width=32)
step_metres = st.floats(-0.25, 0.25, allow_nan=False, width=32)
headings = st.floats(-10.0, 10.0, allow_nan=False, width=32)
# Every kind of deviation a caller may hand over: zero, negative, tiny, huge, infinite, NaN.
sigmas = st.one_of(
    st.sampled_from([0.0, -1.0, 1e-300, 1e-6, 0.001, 0.05, 1.0, 1e6, 1e30, 1e37, INF, -INF, NAN]),
    st.floats(1e-9, 10.0),
)
sigmas_cm = st.one_of(st.sampled_from([0.0, -3.0, 1e-9, 0.5, 1.0, 1e9, INF, NAN]),
                      st.floats(0.01, 20.0))


def poses(xy=metres, heading=headings):
    return st.builds(lambda x, y, h: Pose(x, y, h), xy, xy, heading)


surface_measurements = st.builds(
    lambda kind, forward, strafe, detected, sigma_cm: loc.SurfaceMeasurement(
        kind, SensorOffset(forward, strafe), detected, sigma_cm),
    st.sampled_from([loc.SurfaceKind.LINE, loc.SurfaceKind.WALL]),
    st.floats(-15.0, 15.0, width=32), st.floats(-15.0, 15.0, width=32), st.booleans(), sigmas_cm)


@st.composite
def observations(draw):
    observation = loc.Observation(draw(poses()), tuple(draw(sigmas) for _ in range(3)))
    observation.surface_measurements = draw(st.lists(surface_measurements, max_size=4))
    return observation


operations = st.one_of(
    st.tuples(st.just("seed"), poses(), st.one_of(st.none(), st.tuples(sigmas, sigmas, sigmas))),
    st.tuples(st.just("move"), poses(step_metres, st.floats(-0.5, 0.5, width=32))),
    st.tuples(st.just("observe"), observations()),
)


def table(name, tables_dir):
    if name is None:
        return None
    if name == "empty":
        return WorldMap()
    return WorldMap.from_file(str(tables_dir / f"{name}.ftmap.json"))


def apply(filter_, operation):
    kind, *args = operation
    if kind == "seed":
        filter_.seed(*args)
    elif kind == "move":
        filter_.move(*args)
    else:
        filter_.observe(*args)


def rejected(operation):
    """Whether the documented rules make the operation raise ValueError."""
    if operation[0] != "observe":
        spread = operation[2] if operation[0] == "seed" else None
        return spread is not None and any(math.isfinite(s) and s > 1e37 for s in spread)
    sigma = operation[1].sigma
    return any(math.isfinite(s) and s > 1e37 for s in sigma)


def snapshot(filter_):
    return (filter_.positions.tobytes(), filter_.headings.tobytes(), filter_.weights.tobytes(),
            str(filter_.estimate))


# --- properties -------------------------------------------------------------------------------


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    count=st.one_of(st.integers(-2, 8), st.sampled_from([64, 300])),
    seed=st.integers(0, 2**32 - 1),
    map_name=st.sampled_from([None, "empty", "small", "competition", "dense200"]),
    ops=st.lists(operations, min_size=1, max_size=12),
)
def test_random_sequences_keep_the_cloud_valid_and_replay_bit_for_bit(
        tables_dir, count, seed, map_name, ops):
    config = loc.LocalizationConfig(particle_count=count, rng_seed=seed)
    world = table(map_name, tables_dir)
    first = vf.ParticleFilter(config, world, options=SPECIFIED)
    second = vf.ParticleFilter(config, world, options=SPECIFIED)
    trace = []
    for operation in ops:
        before = snapshot(first)
        if rejected(operation):
            with pytest.raises(ValueError):
                apply(first, operation)
            assert snapshot(first) == before, "a rejected step changed the filter"
            continue
        apply(first, operation)
        apply(second, operation)
        trace.append(snapshot(first))
        weights = first.weights
        assert len(first) == max(count, 1)
        assert np.all(np.isfinite(weights)) and np.all(weights >= 0.0)
        assert abs(weights.sum() - 1.0) <= 1e-12
        assert np.all(np.isfinite(first.positions)) and np.all(np.isfinite(first.headings))
        assert np.all(first.headings >= -math.pi) and np.all(first.headings < math.pi)
        estimate = first.estimate
        assert all(map(math.isfinite, (estimate.x, estimate.y, estimate.z, estimate.heading)))
        assert snapshot(second) == trace[-1], "the same calls gave different bits"

    replay = vf.ParticleFilter(config, world, options=SPECIFIED)
    replayed = []
    for operation in ops:
        if not rejected(operation):
            apply(replay, operation)
            replayed.append(snapshot(replay))
    assert replayed == trace


@settings(max_examples=40, deadline=None)
@given(pose=poses(), axis=st.integers(0, 3), bad=st.sampled_from([NAN, INF, -INF]),
       seeded=st.booleans())
def test_non_finite_values_that_would_be_used_are_rejected_without_side_effects(
        pose, axis, bad, seeded):
    filter_ = vf.ParticleFilter(loc.LocalizationConfig(particle_count=16), options=SPECIFIED)
    if seeded:
        filter_.seed(Pose(0.1, 0.2, 0.3))
    values = [pose.x, pose.y, pose.z, pose.heading]
    values[axis] = bad
    observation = loc.Observation(Pose(values[0], values[1], values[3], values[2]),
                                  (0.01, 0.01, 0.01))
    before = snapshot(filter_)
    used = axis != 2 or not seeded  # z matters only when the cloud is seeded from the pose
    if used:
        with pytest.raises(ValueError, match="not finite"):
            filter_.observe(observation)
        assert snapshot(filter_) == before
    else:
        filter_.observe(observation)
    with pytest.raises(ValueError, match="not finite"):
        filter_.move(Pose(values[0], values[1], values[3], values[2]))


# --- the unit against the service -------------------------------------------------------------


def test_the_unit_and_a_manually_stepped_service_agree_bit_for_bit(tables_dir):
    """The same readings and observations through the service and through the unit."""
    world = WorldMap.from_file(str(tables_dir / "competition.ftmap.json"))
    config = loc.LocalizationConfig(rng_seed=11)
    odometry = ManualOdometry(Pose(0.3, 0.25, 0.0))
    service = loc.Localization(odometry, config, table_map=world)
    service.stop()  # stepped by hand below, through the service's own observe and the unit
    unit, tracker = vf.ParticleFilter(config, world, options=SPECIFIED), vf.OdometryTracker()

    line = loc.Observation(Pose(), (INF, INF, INF))
    line.surface_measurements = [loc.SurfaceMeasurement(loc.SurfaceKind.LINE, (8.0, 0.0), True)]
    reading = Pose(0.3, 0.25, 0.0)
    service.observe(loc.Observation(reading, (0.01, 0.01, INF)))
    tracker.observe(unit, loc.Observation(reading, (0.01, 0.01, INF)), reading)
    for i in range(1, 40):
        reading = Pose(0.3 + 0.004 * i, 0.25, 0.01 * i)
        odometry.set_pose(reading)
        service.observe(line)
        tracker.observe(unit, line, reading)
        assert str(service.get_pose()) == str(unit.estimate)
    assert tracker.initialized and str(tracker.anchor) == str(reading)


def test_tracker_applies_the_tick_rules():
    unit, tracker = vf.ParticleFilter(options=SPECIFIED), vf.OdometryTracker()
    steps = [
        (Pose(0.2, 0.0, 0.3), vf.StepKind.SEED),
        (Pose(0.25, 0.05, 0.35), vf.StepKind.MOTION),
        (Pose(0.9, 0.05, 0.35), vf.StepKind.JUMP),
        (Pose(0.0, 0.0, 0.0), vf.StepKind.RESET),
        (Pose(NAN, 0.0, 0.0), None),
        (Pose(0.01, 0.0, -0.01), vf.StepKind.MOTION),
    ]
    for reading, expected in steps:
        assert tracker.apply(unit, reading) == expected
    assert str(tracker.anchor) == str(Pose(0.01, 0.0, -0.01))


def test_classification_and_wrap_angle_match_the_service_rules():
    kind, delta = vf.classify_odometry_reading(True, Pose(0, 0, 3.1), Pose(0.01, 0, -3.1))
    assert kind == vf.StepKind.MOTION
    assert delta.heading == pytest.approx(0.0831853, abs=1e-6)
    assert vf.classify_odometry_reading(False, Pose(), Pose(1, 1, 1))[0] == vf.StepKind.SEED
    assert vf.wrap_angle(math.pi) == -math.pi
    assert vf.wrap_angle(4.0) == pytest.approx(4.0 - 2 * math.pi)


def test_arrays_are_fresh_copies_with_the_documented_types():
    filter_ = vf.ParticleFilter(loc.LocalizationConfig(particle_count=5), options=SPECIFIED)
    filter_.seed(Pose(1.0, 2.0, 0.5))
    positions, headings, weights = filter_.positions, filter_.headings, filter_.weights
    assert positions.dtype == np.float32 and positions.shape == (5, 2)
    assert headings.dtype == np.float32 and headings.shape == (5,)
    assert weights.dtype == np.float64 and np.all(weights == 0.2)
    positions[:] = 0.0
    assert np.all(filter_.positions != 0.0), "writing to an array must not reach the filter"


def test_copy_carries_the_generator_along():
    filter_ = vf.ParticleFilter(loc.LocalizationConfig(rng_seed=5), options=SPECIFIED)
    filter_.seed(Pose(0.5, 0.5, 0.0))
    twin = filter_.copy()
    filter_.move(Pose(0.01, 0.0, 0.0))
    twin.move(Pose(0.01, 0.0, 0.0))
    assert snapshot(filter_) == snapshot(twin)
