"""Lidar scenarios: a spinning lidar at post height (10 Hz, 360 points at 1 degree, 1 cm +
0.5 % range noise, 2 % missing returns) sees the three beacon posts of the robot's side and,
where there is one, the beacon on top of an opponent.

    lidar           the nominal robot with the lidar
    lidar-push      the push (12 cm, 10 degrees), with the lidar
    lidar-kidnap    carried 1 m and turned 90 degrees mid-run, put down where the robot fits
    lidar-opponent  an opponent that hides a post a third of the time, or stands parked where
                    a post would be seen from the start zone (which one: by seed)
    lidar-walls     the nominal robot with the lidar mounted low: it sees the table's walls and
                    borders and none of the posts (for lidar_model 2, the wall model)

The posts stand as the competition table has them (velmor.map.BeaconMap: 6 cm outside two
corners of the left side and the middle of the far side), placed on every table by its size, so
that generated tables have them too. Scans have a generator of their own: the rest of a run stays
as the scenario without the lidar has it.
"""

from __future__ import annotations

import json
import math
from typing import Any, Sequence

import numpy as np

from velmor.filter import wrap_angle
from velmor.map import BeaconMap

from .lidar import Lidar, LidarModel, Opponent

POST_RADIUS_CM = 4.0
POST_OUTSIDE_CM = 6.0
SIDE = "left"


def beacon_map(width_cm: float, height_cm: float) -> BeaconMap:
    """The competition table's posts placed around a table of this size."""
    d = POST_OUTSIDE_CM
    document = {
        "format": "flowchart-beacon-map", "version": 1, "name": "simulated posts",
        "table": {"widthCm": width_cm, "heightCm": height_cm},
        "sides": [{"name": SIDE, "posts": [
            {"id": "top", "x": -d, "y": d, "radiusCm": POST_RADIUS_CM},
            {"id": "bottom", "x": -d, "y": height_cm - d, "radiusCm": POST_RADIUS_CM},
            {"id": "far", "x": width_cm + d, "y": height_cm / 2.0, "radiusCm": POST_RADIUS_CM},
        ]}, {"name": "right", "mirrorOf": SIDE}],
    }
    return BeaconMap.parse(json.dumps(document), "simulated posts")


class WithLidar:
    """One scan each revolution, of the revolution that just ended, cast from the true poses
    of its points' times (interpolated between the run's steps)."""

    MODEL = LidarModel()

    def __init__(self, seed: int, step_ms: int):
        super().__init__(seed, step_ms)  # type: ignore[call-arg]
        self.lidar_rng = np.random.default_rng([seed & 0xFFFFFFFF, 0x11DA])
        self.step_ms = step_ms
        self._lidar: Lidar | None = None
        self._beacons: BeaconMap | None = None
        self._times: list[int] = []
        self._poses: list[tuple[float, float, float]] = []

    def beacons(self) -> tuple[BeaconMap, str] | None:
        """The beacon map the filter scores scans against, and the robot's side."""
        table = self.table  # type: ignore[attr-defined]
        if self._beacons is None:
            self._beacons = beacon_map(table.width_cm, table.height_cm)
        return self._beacons, SIDE

    def opponents(self) -> list[Opponent]:
        return []

    def posts(self) -> Sequence[Any]:
        """What the lidar sees besides the walls and opponents."""
        beacons, side = self.beacons()  # type: ignore[misc]
        return beacons.side(side).posts

    def _truth_at(self, t_ns: int) -> tuple[float, float, float]:
        times = self._times
        t_ms = t_ns / 1e6
        k = int(np.searchsorted(times, t_ms, side="right")) - 1
        k = min(max(k, 0), len(times) - 2)
        a, b = self._poses[k], self._poses[k + 1]
        share = min(max((t_ms - times[k]) / (times[k + 1] - times[k]), 0.0), 1.0)
        turn = math.remainder(b[2] - a[2], 2.0 * math.pi)
        return (a[0] + share * (b[0] - a[0]), a[1] + share * (b[1] - a[1]),
                wrap_angle(a[2] + share * turn))

    def scans(self, t_ms: int, truth: Sequence[float]) -> list[Any]:
        """The scans completed at t_ms (a velmor.filter.LidarScan each)."""
        self._times.append(t_ms)
        self._poses.append((float(truth[0]), float(truth[1]), float(truth[2])))
        revolution_ms = round(1000.0 / self.MODEL.rate_hz)
        keep = revolution_ms // self.step_ms + 2
        del self._times[:-keep], self._poses[:-keep]
        # The first revolution began before the odometry's first timed step.
        if t_ms < 2 * revolution_ms or t_ms % revolution_ms != 0:
            return []
        if self._lidar is None:
            self._lidar = Lidar(self.table, self.posts(),  # type: ignore[attr-defined]
                                self.MODEL, self.opponents())
        start_ns = (t_ms - revolution_ms) * 1_000_000
        return [self._lidar.scan(start_ns, self._truth_at, self.lidar_rng)]


class LowLidar(WithLidar):
    """The lidar mounted low, under the posts: its returns are the walls' faces. The posts
    still stand around the table and the program still knows them (beacons()), as a team's
    would; only lidar_model 2 (the walls) makes use of what this lidar sees."""

    MODEL = LidarModel(high=False)

    def posts(self) -> Sequence[Any]:
        return ()


class Kidnap:
    """Carried 1 m and turned 90 degrees, once, mid-run."""

    name = "lidar-kidnap"
    description = "carried 1 m and turned 90 degrees mid-run, with the lidar"
    DISTANCE_M = 1.0
    TURN_RAD = math.pi / 2.0
    MARGIN_M = 0.2  # from the table's edges, where the robot is put down

    def __init__(self, seed: int, step_ms: int):
        super().__init__(seed, step_ms)  # type: ignore[call-arg]
        self.start_ms = step_ms * int(self.rng.uniform(6000.0, 12000.0) / step_ms)
        self.direction = self.rng.uniform(-math.pi, math.pi)
        self.turn = float(self.rng.choice((-1.0, 1.0))) * self.TURN_RAD
        self.done = False

    def disturb(self, t_ms: int, truth: list[float]) -> bool:
        if self.done or t_ms < self.start_ms:
            return False
        self.done = True
        w, h = self.table.width_cm / 100.0, self.table.height_cm / 100.0
        m = self.MARGIN_M
        # Carried 1 m one way, or as near as the table allows: the first direction that fits.
        for k in range(16):
            angle = self.direction + k * math.pi / 8.0
            x = truth[0] + self.DISTANCE_M * math.cos(angle)
            y = truth[1] + self.DISTANCE_M * math.sin(angle)
            if m <= x <= w - m and m <= y <= h - m:
                truth[:] = [x, y, wrap_angle(truth[2] + self.turn)]
                return True
        truth[:] = [w / 2.0, h / 2.0, wrap_angle(truth[2] + self.turn)]
        return True

    def pushes(self) -> list[tuple[int, int]]:
        return [(self.start_ms, self.start_ms + self.step_ms)]


class ParkedOrPassing:
    """An opponent's beacon in the lidar's view."""

    name = "lidar-opponent"
    description = ("an opponent hides a post a third of the time, or is parked where a post "
                   "would be seen from the start zone")

    def __init__(self, seed: int, step_ms: int):
        super().__init__(seed, step_ms)  # type: ignore[call-arg]
        self.parked = bool(self.rng.random() < 0.5)
        self.phase = float(self.rng.uniform(0.0, 1.0))

    def opponents(self) -> list[Opponent]:
        table = self.table  # type: ignore[attr-defined]
        w, h = table.width_cm, table.height_cm
        if self.parked:
            # Just inside the border in front of the far post, as the start zone sees it, where a
            # post's circle would be taken for one: a beacon of the posts' size, 20 cm inside.
            return [Opponent([(w - 20.0, h / 2.0 + 10.0)], speed_cm_s=0.0)]
        # Going up and down the far side, 30 cm inside the border, in front of the far post a
        # third of its way.
        return [Opponent([(w - 30.0, 0.2 * h), (w - 30.0, 0.8 * h)], speed_cm_s=25.0)]


def lidar_scenarios(nominal: type, push: type) -> dict[str, type]:
    """The lidar scenarios built on a set of scenarios' nominal and push classes (the
    simulator's own, or the world families')."""
    made = [
        type("LidarNominal", (WithLidar, nominal),
             {"name": "lidar",
              "description": "a 10 Hz lidar at post height sees the three beacon posts"}),
        type("LidarPush", (WithLidar, push),
             {"name": "lidar-push", "description": "the push, with the lidar"}),
        type("LidarKidnap", (Kidnap, WithLidar, nominal), {}),
        type("LidarOpponent", (ParkedOrPassing, WithLidar, nominal), {}),
        type("LidarWalls", (LowLidar, nominal),
             {"name": "lidar-walls",
              "description": "a 10 Hz lidar mounted low sees the table's walls, no posts"}),
    ]
    return {kind.name: kind for kind in made}
