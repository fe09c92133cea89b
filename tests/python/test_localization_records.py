"""The records of velmor.localization: constructors, conversions and their errors."""

import math

import numpy as np
import pytest

from velmor import localization as loc
from velmor.foundation import Pose
from velmor.map import SensorOffset


class Offset:
    forward_cm = 5
    strafe_cm = -2.0


def test_module_surface():
    assert loc.__doc__ == (
        "Python bindings for libdrom-localization (Phase-2 pass-through upgraded with a "
        "Phase-6 particle-filter core)."
    )
    public = {name for name in vars(loc) if not name.startswith("__")}
    assert public == {
        "SurfaceKind",
        "SurfaceMeasurement",
        "Observation",
        "LocalizationConfig",
        "Localization",
    }
    assert not hasattr(loc, "LINE")


def test_surface_kind_is_a_scoped_enum():
    kind = loc.SurfaceKind
    assert [kind.LINE.value, kind.WALL.value] == [0, 1]
    assert kind(1) == kind.WALL
    assert str(kind.WALL) == "SurfaceKind.WALL"
    assert repr(kind.LINE) == "<SurfaceKind.LINE: 0>"
    assert kind.LINE != 0
    assert int(kind.WALL) == 1
    assert list(kind.__members__) == ["LINE", "WALL"]


@pytest.mark.parametrize(
    "sigma",
    [[1, 2, 3], (1, 2, 3), np.array([1.0, 2.0, 3.0]), np.array([[1], [2], [3]]), [[1], [2], [3]]],
)
def test_sigma_accepts_sequences_and_arrays(sigma):
    assert loc.Observation(Pose(), sigma).sigma == (1.0, 2.0, 3.0)


@pytest.mark.parametrize(
    "sigma, error, message",
    [
        ([1, 2], ValueError, "sigma must have exactly 3 elements (x, y, theta)"),
        ((1, 2, 3, 4), ValueError, "sigma must have exactly 3 elements (x, y, theta)"),
        (np.ones((1, 3)), ValueError, "sigma must have exactly 3 elements (x, y, theta)"),
        (5, TypeError, "Object of type 'int' is not an instance of 'sequence'"),
        (None, TypeError, "Object of type 'NoneType' is not an instance of 'sequence'"),
        (["a", "b", "c"], RuntimeError, None),
    ],
)
def test_sigma_errors(sigma, error, message):
    with pytest.raises(error) as raised:
        loc.Observation(Pose(), sigma)
    if message is not None:
        assert str(raised.value) == message


def test_observation_defaults_and_sigma_setter_keeps_old_value_on_error():
    observation = loc.Observation()
    assert observation.sigma == (0.001, 0.001, 0.001)
    assert observation.surface_measurements == []
    assert loc.Observation(Pose(1, 2)).sigma == (0.001, 0.001, 0.001)
    observation.sigma = (math.inf, math.inf, 0.1)
    assert observation.sigma == (math.inf, math.inf, 0.1)
    with pytest.raises(ValueError):
        observation.sigma = [1, 2]
    assert observation.sigma == (math.inf, math.inf, 0.1)


def test_observation_pose_refers_into_the_record():
    observation = loc.Observation(Pose(1.0, 2.0, 0.5))
    pose = observation.pose
    pose.x = 4.0
    assert observation.pose.x == 4.0
    del observation
    assert pose.x == 4.0  # the view keeps the observation alive


def test_surface_measurements_are_copies():
    m1 = loc.SurfaceMeasurement(loc.SurfaceKind.LINE, (1, 2))
    m2 = loc.SurfaceMeasurement(loc.SurfaceKind.WALL, Offset(), detected=False, sigma_cm=2.0)
    observation = loc.Observation()
    observation.surface_measurements = [m1, m2]
    m1.detected = False
    read = observation.surface_measurements
    assert [m.kind for m in read] == [loc.SurfaceKind.LINE, loc.SurfaceKind.WALL]
    assert read[0].detected is True
    read.append(m1)
    read[1].sigma_cm = 9.0
    assert len(observation.surface_measurements) == 2
    assert observation.surface_measurements[1].sigma_cm == 2.0
    with pytest.raises(TypeError):
        observation.surface_measurements = "LW"
    with pytest.raises(TypeError):
        observation.surface_measurements = [m1, 3]


@pytest.mark.parametrize(
    "sensor, expected",
    [(Offset(), (5.0, -2.0)), (SensorOffset(1.5, 2.5), (1.5, 2.5)), ((3, 4), (3.0, 4.0))],
)
def test_sensor_conversions(sensor, expected):
    m = loc.SurfaceMeasurement(loc.SurfaceKind.WALL, sensor)
    assert m.sensor == expected
    assert (m.forward_cm, m.strafe_cm) == expected


def test_sensor_and_kind_errors():
    m = loc.SurfaceMeasurement()
    assert (m.kind, m.sensor, m.detected, m.sigma_cm) == (loc.SurfaceKind.LINE, (0.0, 0.0), True, 1.0)
    with pytest.raises(RuntimeError):
        m.sensor = "front"
    with pytest.raises(TypeError):
        m.sensor = None
    with pytest.raises(TypeError):
        m.kind = 1
    m.kind = loc.SurfaceKind.WALL
    assert m.kind == loc.SurfaceKind.WALL and m.kind != 1
    with pytest.raises(AttributeError):
        m.forward_cm = 1.0
    with pytest.raises(AttributeError):
        m.colour = "black"


def test_config_defaults_and_integer_widths():
    names = [
        "tick_period_ms", "particle_count", "process_translation_noise_m",
        "process_translation_noise_per_m", "process_heading_noise_rad",
        "process_heading_noise_per_rad", "observation_injection_ratio",
        "resample_effective_sample_ratio", "rng_seed",
    ]
    a, b = loc.LocalizationConfig(), loc.LocalizationConfig(tick_period_ms=10)
    assert [getattr(a, n) for n in names] == [getattr(b, n) for n in names]
    assert [getattr(a, n) for n in names] == [10, 128, 0.002, 0.02, 0.01, 0.05, 0.35, 0.5, 0x5EED1234]
    assert loc.LocalizationConfig(rng_seed=2**32 - 1).rng_seed == 2**32 - 1
    for kwargs in ({"rng_seed": -1}, {"particle_count": 2**31}, {"tick_period_ms": 1.5}):
        with pytest.raises(TypeError):
            loc.LocalizationConfig(**kwargs)
    config = loc.LocalizationConfig()
    config.particle_count = 0
    with pytest.raises(TypeError):
        config.rng_seed = -1
    assert config.rng_seed == 0x5EED1234
    assert "100 Hz" in loc.LocalizationConfig.tick_period_ms.__doc__
