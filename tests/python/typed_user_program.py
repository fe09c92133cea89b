"""A robot program written from the README, with full annotations.

The test suite checks it with mypy --strict against the package's stubs (the assert_type lines
pin what the stubs must say) and runs it: python3 typed_user_program.py TABLE_FILE OUT_FOLDER.
"""

import math
import pathlib
import sys
from typing import Optional, assert_type

import numpy as np
import numpy.typing as npt

from velmor import filter as vf
from velmor import localization as loc
from velmor import record
from velmor.foundation import Pose
from velmor.hal import IOdometry, ManualOdometry
from velmor.map import MapSegment, SegmentKind, SensorOffset, WorldMap


class WheelOdometry(IOdometry):
    def __init__(self) -> None:
        super().__init__()

    def get_pose(self) -> Pose:
        return Pose(0.30, 0.25, 0.0)


class Table(WorldMap):
    """A team's own map class: from_file builds one of these."""

    def line_count(self) -> int:
        return len(self.lines())


def live_service(table: WorldMap, recording: pathlib.Path) -> dict[str, object]:
    service = loc.Localization(WheelOdometry(), loc.LocalizationConfig(rng_seed=7), table_map=table)
    recorder = record.attach(service, recording, particle_snapshot_hz=5.0)
    seen = loc.Observation(Pose(), (math.inf, math.inf, math.inf))
    seen.surface_measurements = [loc.SurfaceMeasurement(loc.SurfaceKind.LINE, (8.0, 0.0), True)]
    service.observe(seen)
    service.observe(loc.Observation(Pose(0.30, 0.25, 0.0), (0.005, 0.005, math.inf)))
    pose = assert_type(service.get_pose(), Pose)
    record.detach(service)
    service.stop()
    stats = recorder.stats()
    return {"x": pose.x, "heading": pose.heading, "inputs": stats["inputs"],
            "closed": recorder.closed, "path": str(assert_type(recorder.path, pathlib.Path))}


def filter_unit(table: WorldMap, recording: pathlib.Path) -> dict[str, object]:
    unit = vf.ParticleFilter(loc.LocalizationConfig(rng_seed=7, particle_count=64), table)
    tracker = vf.OdometryTracker()
    kinds: list[Optional[vf.StepKind]] = []
    reading = Pose()
    with record.Recorder(recording, clock="simulated") as recorder:
        recorder.attached(unit, tracker)
        for tick in range(20):
            recorder.set_time_ns(tick * 10_000_000)
            reading = Pose(0.30 + 0.005 * tick, 0.25, 0.01 * tick)
            kinds.append(recorder.apply(tracker, unit, reading))
        snap = loc.Observation(Pose(0.30, 0.25, 0.0), (0.005, 0.005, math.inf))
        recorder.observe(tracker, unit, snap, reading)
    positions = assert_type(unit.positions, npt.NDArray[np.float32])
    weights = assert_type(unit.weights, npt.NDArray[np.float64])
    kind, delta = vf.classify_odometry_reading(True, tracker.anchor, reading)
    assert_type(kind, vf.StepKind)
    estimate: Pose = unit.estimate
    replayed = record.replay(recording)
    return {"kinds": [k.name for k in kinds if k is not None], "shape": positions.shape,
            "weight_sum": float(weights.sum()), "delta": delta.x, "estimate": estimate.x,
            "replayed_bit_for_bit": replayed.all_matched}


def map_queries(table_file: pathlib.Path) -> dict[str, object]:
    table = assert_type(Table.from_file(table_file), Table)
    sensor = SensorOffset(8.0, 0.0)
    field_x, field_y = table.sensor_field_position(150.0, 100.0, 0.0, sensor)
    probe = table.probe_sensor(SegmentKind.LINE, 150.0, 100.0, 0.0, sensor)
    nearest = table.nearest_wall(10.0, 10.0)
    walls: list[MapSegment] = table.walls()
    return {"lines": table.line_count(), "field": (field_x, field_y), "on": probe.on,
            "nearest": None if nearest is None else nearest.distance, "walls": len(walls)}


def manual_odometry() -> float:
    odometry = ManualOdometry()
    service = loc.Localization(odometry, loc.LocalizationConfig(particle_count=32))
    odometry.set_pose(Pose(0.1, 0.2, 0.3))
    pose = service.get_pose()
    service.stop()
    return pose.heading


def main(argv: list[str]) -> int:
    table_file, out = pathlib.Path(argv[1]), pathlib.Path(argv[2])
    table = WorldMap.from_file(table_file)
    print(live_service(table, out / "live.mcap"))
    print(filter_unit(table, out / "unit.mcap"))
    print(map_queries(table_file))
    print(manual_odometry())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
