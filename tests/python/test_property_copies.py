"""Property reads of the binding modules hand out copies, never views into the object's state.

A read kept by the caller must not change when the object changes afterwards, and changing the
read must not change the object. The one exception is Observation.pose, which refers into the
observation by design.
"""

import copy
import inspect
import itertools
import math
import os
import pathlib
import tempfile

import pytest

from velmor import filter as vf
from velmor import foundation, hal
from velmor import localization as loc
from velmor import map as vm
from velmor import record
from velmor.foundation import Pose
from recording_helpers import lockstep_recording

LINE, WALL = vm.SegmentKind.LINE, vm.SegmentKind.WALL


def small_table():
    table = vm.WorldMap()
    table.width_cm, table.height_cm = 120, 80
    table.segments = [vm.MapSegment(kind=LINE, start_x=10, start_y=40, end_x=110, end_y=40,
                                    width_cm=2)]
    return table


def seeded_filter():
    unit = vf.ParticleFilter(loc.LocalizationConfig(particle_count=16, rng_seed=3), small_table(),
                             options=vf.EstimatorOptions.specified())
    unit.seed(Pose(0.5, 0.4, 0.1), (0.02, 0.02, 0.05))
    return unit


def measurement():
    return loc.SurfaceMeasurement(loc.SurfaceKind.LINE, (8.0, 0.0), True, 1.0)


def observation():
    obs = loc.Observation(Pose(0.5, 0.4, 0.0), (0.01, 0.01, 0.1))
    obs.surface_measurements = [measurement()]
    return obs


def what_if_replay(tmp=tempfile.TemporaryDirectory()):  # one file for the module's cases
    path = f"{tmp.name}/run.mcap"
    if not os.path.exists(path):
        lockstep_recording(path, steps=60)
    return record.replay(path, loc.LocalizationConfig(particle_count=32, rng_seed=3))


def first_difference():
    return what_if_replay().first_difference


def nearest_segment():
    return small_table().nearest_wall(10, 10)


# Each maker returns an object and a step that changes it (None: nothing changes the value).

def moving_filter():
    unit = seeded_filter()
    return unit, lambda: unit.move(Pose(0.01, 0.0, 0.02))


def observing_filter():
    unit, offsets = seeded_filter(), itertools.count(1)

    def observe():
        x = 0.5 + 0.01 * next(offsets)
        unit.observe(loc.Observation(Pose(x, 0.4, 0.0), (0.01, 0.01, math.inf)))

    return unit, observe


def ticking_tracker():
    unit, tracker, ticks = seeded_filter(), vf.OdometryTracker(), itertools.count(1)

    def tick():
        i = next(ticks)
        tracker.apply(unit, Pose(0.5 + 0.01 * i, 0.4, 0.02 * i))

    tick()
    return tracker, tick


def fixed(make):
    return lambda: (make(), None)


def reassigned(make, name, following):
    def maker():
        owner = make()
        return owner, lambda: setattr(owner, name, following(getattr(owner, name)))
    return maker


def other_kind(kind):
    return type(kind)((int(kind) + 1) % 2)


def move_x(pose):
    pose.x += 5.0


def zero(array):
    array[...] = 0


def tolist(array):
    return array.tolist()


def kinds_and_flags(measurements):
    return [(m.kind, m.detected) for m in measurements]


# class, property, maker, change to the read value (None: the value is immutable), compare as.
CASES = [
    (vf.ParticleFilter, "estimate", moving_filter, move_x, str),
    (vf.ParticleFilter, "positions", moving_filter, zero, tolist),
    (vf.ParticleFilter, "headings", moving_filter, zero, tolist),
    (vf.ParticleFilter, "weights", observing_filter, zero, tolist),
    (vf.ParticleFilter, "config", fixed(seeded_filter),
     lambda c: setattr(c, "particle_count", 3), lambda c: c.particle_count),
    (vf.ParticleFilter, "options", fixed(seeded_filter),
     lambda o: setattr(o, "history_ms", 5), lambda o: o.history_ms),
    (vf.ParticleFilter, "table_map", fixed(seeded_filter),
     lambda t: setattr(t, "width_cm", 5.0), lambda t: (t.width_cm, t.segments)),
    (vf.OdometryTracker, "anchor", ticking_tracker, move_x, str),
    (vm.WorldMap, "segments",
     reassigned(small_table, "segments", lambda s: s + [vm.MapSegment(end_x=len(s))]),
     lambda s: s[0].__setattr__("end_x", 1.0), repr),
    (vm.MapSegment, "kind", reassigned(lambda: vm.MapSegment(kind=LINE), "kind", other_kind),
     None, repr),
    (vm.NearestSegment, "segment", fixed(nearest_segment),
     lambda s: setattr(s, "end_x", 1.0), repr),
    (loc.SurfaceMeasurement, "kind", reassigned(measurement, "kind", other_kind), None, repr),
    (record.ReplayResult, "config", fixed(what_if_replay),
     lambda c: setattr(c, "particle_count", 3), lambda c: c.particle_count),
    (record.ReplayResult, "recorded_config", fixed(what_if_replay),
     lambda c: setattr(c, "particle_count", 3), lambda c: c.particle_count),
    (record.ReplayResult, "first_difference", fixed(what_if_replay), None,
     lambda d: str(d.recorded)),
    (record.ReplayResult, "inputs", fixed(what_if_replay), lambda i: i.append("x"), list),
    *[(record.ReplayResult, name, fixed(what_if_replay), zero, tolist)
      for name in ("sequences", "times_ns", "recorded", "replayed", "matches",
                   "position_differences_m", "heading_differences_rad", "truth",
                   "truth_times_ns")],
    (record.Difference, "recorded", fixed(first_difference), move_x, str),
    (record.Difference, "replayed", fixed(first_difference), move_x, str),
    (loc.Observation, "surface_measurements",
     reassigned(observation, "surface_measurements", lambda ms: ms + [measurement()]),
     lambda ms: setattr(ms[0], "detected", False), kinds_and_flags),
    # Enum values read from objects that never change them.
    (hal.IGyro, "kind", fixed(lambda: hal.ManualGyro(hal.GyroKind.RATE)), None, repr),
    (hal.ManualGyro, "kind", fixed(lambda: hal.ManualGyro(hal.GyroKind.HEADING)), None, repr),
    (hal.GyroStep, "outcome", fixed(lambda: gyro_odometry().last_step), None, repr),
    # A beacon map is read-only throughout: its lists are fresh copies of read-only records.
    (vm.BeaconMap, "sides", fixed(lambda: beacon_map()), None, repr),
    (vm.BeaconSide, "posts", fixed(lambda: beacon_map().sides[0]), None, repr),
]

PARAMS = [pytest.param(*case, id=f"{case[0].__name__}.{case[1]}") for case in CASES]

# Observation.pose refers into the observation (and keeps it alive): edits through it are meant
# to reach the observation.
SHARED_BY_DESIGN = {(loc.Observation, "pose"),
                    # The wrapped source is the caller's own object; a calibration is immutable.
                    (hal.CalibratedOdometry, "source"), (hal.CalibratedOdometry, "calibration"),
                    # The same for the gyro's sources; its records have no setters at all.
                    (hal.GyroOdometry, "wheels"), (hal.GyroOdometry, "gyro"),
                    *((hal.GyroOdometry, name)
                      for name in ("calibration", "options", "counters", "last_step"))}


def beacon_map():
    from velmor import tables

    return vm.BeaconMap.from_file(tables.beacon_path("competition"))


def gyro_odometry():
    return hal.GyroOdometry(hal.ManualOdometry(), hal.ManualGyro(hal.GyroKind.RATE))


# One instance of every bound class with properties, for the coverage check.
INSTANCES = {
    vf.ParticleFilter: seeded_filter,
    vf.OdometryTracker: lambda: ticking_tracker()[0],
    vm.WorldMap: small_table,
    vm.MapSegment: vm.MapSegment,
    vm.SensorOffset: lambda: vm.SensorOffset(8.0, -2.0),
    vm.FtmapDictEntry: vm.FtmapDictEntry,
    vm.SensorProbe: lambda: small_table().probe_sensor(LINE, 50, 40, 0, vm.SensorOffset(1, 0)),
    vm.NearestSegment: nearest_segment,
    vm.WallHit: lambda: small_table().nearest_wall_along_ray(50, 40, 0.0),
    foundation.Pose: lambda: Pose(1, 2, 3),
    hal.ManualOdometry: hal.ManualOdometry,
    hal.OdometryCalibration: lambda: hal.OdometryCalibration(1.01, 0.99, 0.02),
    hal.CalibratedOdometry: lambda: hal.CalibratedOdometry(
        hal.ManualOdometry(), hal.OdometryCalibration(1.01, 0.99, 0.02)),
    loc.SurfaceMeasurement: measurement,
    loc.Observation: observation,
    loc.LocalizationConfig: loc.LocalizationConfig,
    vf.ConfigField: lambda: vf.CONFIG_FIELDS[0],
    record.ReplayResult: what_if_replay,
    record.Difference: first_difference,
    record.ReplayLimits: record.ReplayLimits,
    hal.GyroCalibration: hal.GyroCalibration,
    vm.BeaconMap: beacon_map,
    vm.BeaconSide: lambda: beacon_map().sides[0],
    vm.BeaconPost: lambda: beacon_map().sides[0].posts[0],
    vm.DistanceField: lambda: vm.DistanceField(small_table(), 2.0),
    hal.GyroOptions: hal.GyroOptions,
    hal.GyroSample: lambda: hal.GyroSample(0.0, 0.0),
    hal.IGyro: lambda: hal.ManualGyro(hal.GyroKind.RATE),
    hal.ManualGyro: lambda: hal.ManualGyro(hal.GyroKind.HEADING),
    hal.GyroOdometry: gyro_odometry,
    hal.GyroCounters: lambda: gyro_odometry().counters,
    hal.GyroStep: lambda: gyro_odometry().last_step,
    record.Recorder: lambda: record.Recorder(
        f"{tempfile.mkdtemp()}/unused.mcap", clock="simulated"),
}

# Bound classes whose fields are all plain numbers and that only a damaged recording yields.
PLAIN_FIELDS_ONLY = {record.Gap}


@pytest.mark.parametrize("cls, name, make, change, key", PARAMS)
def test_changing_a_read_leaves_the_object_alone(cls, name, make, change, key):
    if change is None:
        pytest.skip("the value is immutable: only the steps can show a shared one")
    owner, _ = make()
    before = key(getattr(owner, name))
    taken = getattr(owner, name)
    change(taken)
    assert key(taken) != before, "the change must show on the value read"
    assert key(getattr(owner, name)) == before


@pytest.mark.parametrize("cls, name, make, change, key", PARAMS)
def test_reads_taken_between_steps_keep_their_values(cls, name, make, change, key):
    owner, step = make()
    if step is None:
        pytest.skip("nothing changes this value")
    taken = []
    for _ in range(5):
        value = getattr(owner, name)
        taken.append((value, copy.deepcopy(key(value))))
        step()
    assert [key(value) for value, _ in taken] == [seen for _, seen in taken]
    seen = [repr(seen) for _, seen in taken]
    assert all(a != b for a, b in zip(seen, seen[1:])), "each step must change the value"


def is_plain_value(value):
    """A Python value that cannot refer into a bound object (a bound enum member can)."""
    if isinstance(value, tuple):
        return all(is_plain_value(v) for v in value)
    return isinstance(value, (bool, int, float, str, type(None), pathlib.PurePath))


def test_the_instances_cover_every_bound_class_with_properties():
    from velmor import estimator

    # The estimator's records are bound with the filter unit and handed on by velmor.estimator,
    # whose classes this suite leaves out.
    handed_on = {cls for _, cls in inspect.getmembers(estimator, inspect.isclass)}
    bound = {
        cls
        for module in (vf, vm, foundation, hal, loc, record)
        for _, cls in inspect.getmembers(module, inspect.isclass)
        if cls.__module__ == module.__name__ and any(properties(cls)) and cls not in handed_on
        and not issubclass(cls, BaseException) and not hasattr(cls, "__members__")
    }
    assert bound - PLAIN_FIELDS_ONLY == set(INSTANCES)


def properties(cls):
    return [name for name, member in inspect.getmembers(cls)
            if isinstance(member, property) and not name.startswith("_")]


@pytest.mark.parametrize("cls", INSTANCES, ids=lambda cls: f"{cls.__module__}.{cls.__name__}")
def test_every_property_that_is_not_a_plain_value_has_a_case(cls):
    covered = {(case_cls, name) for case_cls, name, *_ in CASES} | SHARED_BY_DESIGN
    owner = INSTANCES[cls]()
    missing = [f"{name} ({type(getattr(owner, name)).__name__})" for name in properties(cls)
               if (cls, name) not in covered and not is_plain_value(getattr(owner, name))]
    assert not missing, f"no copy check for {cls.__name__}: {', '.join(missing)}"
