"""velmor.foundation: the Pose record."""

import copy
import math
import pickle
import struct

import pytest

from velmor import foundation
from velmor.foundation import Pose


def f32(value):
    """value rounded to single precision, as the C++ record stores it."""
    return struct.unpack("f", struct.pack("f", value))[0]


def fields(pose):
    return (pose.x, pose.y, pose.z, pose.heading)


class TestConstruction:
    @pytest.mark.parametrize(
        "args, kwargs, expected",
        [
            ((), {}, (0.0, 0.0, 0.0, 0.0)),
            ((1.0, 2.0), {}, (1.0, 2.0, 0.0, 0.0)),
            ((1.0, 2.0, 0.5), {}, (1.0, 2.0, 0.0, 0.5)),
            ((1.0, 2.0, 0.5, -3.0), {}, (1.0, 2.0, -3.0, 0.5)),
            ((), {"x": 1, "y": 2, "z": 4, "heading": -1}, (1.0, 2.0, 4.0, -1.0)),
            ((0.1, 0.2), {"heading": 1.1}, (f32(0.1), f32(0.2), 0.0, f32(1.1))),
        ],
    )
    def test_arguments(self, args, kwargs, expected):
        pose = Pose(*args, **kwargs)
        assert fields(pose) == expected
        assert pose.position == expected[:3]

    @pytest.mark.parametrize("args", [(1.0,), ("1", 2.0), (1.0, 2.0, None)])
    def test_bad_arguments(self, args):
        with pytest.raises(TypeError):
            Pose(*args)

    def test_values_are_single_precision(self):
        pose = Pose(0.1, 0, 0)
        assert pose.x == f32(0.1)
        assert pose.x != 0.1


class TestFields:
    @pytest.mark.parametrize("index, name", enumerate(["x", "y", "z", "heading"]))
    def test_each_field_is_independent_and_rounded(self, index, name):
        pose = Pose(x=1.0, y=2.0, z=3.0, heading=4.0)
        setattr(pose, name, 0.3)
        expected = [1.0, 2.0, 3.0, 4.0]
        expected[index] = f32(0.3)
        assert fields(pose) == tuple(expected)

    def test_non_number_is_rejected(self):
        pose = Pose()
        with pytest.raises(TypeError):
            pose.x = "1.0"

    @pytest.mark.parametrize("value", [(1, 2, 3), [1.0, 2.0, 3.0], range(1, 4)])
    def test_position_accepts_any_three_sequence(self, value):
        pose = Pose(heading=0.5, x=9, y=9)
        pose.position = value
        assert pose.position == (1.0, 2.0, 3.0)
        assert isinstance(pose.position, tuple)
        assert pose.heading == 0.5

    @pytest.mark.parametrize(
        "value, error",
        [
            ((1, 2), ValueError),
            ([1, 2, 3, 4], ValueError),
            ("xyz", TypeError),
            (5, TypeError),
            ((1, "2", 3), TypeError),
        ],
    )
    def test_bad_position_leaves_pose_unchanged(self, value, error):
        pose = Pose(4.0, 5.0, 0.0, 6.0)
        with pytest.raises(error, match="position"):
            pose.position = value
        assert pose.position == (4.0, 5.0, 6.0)


class TestEquality:
    @pytest.mark.parametrize(
        "a, b, equal",
        [
            (Pose(), Pose(0, 0, 0, 0), True),
            (Pose(0.1, 0.2), Pose(f32(0.1), f32(0.2)), True),
            (Pose(1, 2), Pose(1, 2, 0.0, 1e-6), False),
            (Pose(1, 2), Pose(1, 2, 1e-6), False),
            (Pose(1, 2), Pose(2, 1), False),
            (Pose(math.nan, 0), Pose(math.nan, 0), False),
        ],
    )
    def test_by_value(self, a, b, equal):
        assert (a == b) is equal
        assert (a != b) is not equal

    @pytest.mark.parametrize("other", [None, 0, (0.0, 0.0, 0.0), "Pose()"])
    def test_other_types_are_unequal(self, other):
        assert Pose() != other
        assert not Pose() == other

    def test_mutable_poses_are_unhashable(self):
        with pytest.raises(TypeError):
            hash(Pose())


class TestRepr:
    def test_format(self):
        assert repr(Pose(1.0, -2.5, 0.25, 3.0)) == "Pose(x=1.0, y=-2.5, z=3.0, heading=0.25)"

    @pytest.mark.parametrize(
        "pose", [Pose(), Pose(0.1, 0.2, 1.5), Pose(-1e-7, 123456.789, math.pi, 2.0 / 3.0)]
    )
    def test_round_trips_through_eval(self, pose):
        assert eval(repr(pose), {"Pose": Pose}) == pose


@pytest.mark.parametrize(
    "duplicate",
    [
        copy.copy,
        copy.deepcopy,
        *(
            (lambda p, protocol=protocol: pickle.loads(pickle.dumps(p, protocol)))
            for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1)
        ),
    ],
)
def test_copies_are_equal_and_independent(duplicate):
    original = Pose(0.1, -0.2, 1.25, 0.3)
    twin = duplicate(original)
    assert type(twin) is Pose
    assert twin == original and twin is not original
    twin.x = 7.0
    assert original.x == f32(0.1)


@pytest.mark.parametrize("obj", [foundation, Pose])
def test_documented(obj):
    assert obj.__doc__ and obj.__doc__.strip()
