"""A simulated spinning 2D lidar: one scan per revolution, each point cast from where the robot
is when the head passes that angle.

Mounted high (at post height) it sees the beacon posts around the table and the beacon on top
of each opponent; mounted low it sees the table's walls and borders (each wall's faces, the
band of its width about its centre line, or with wall_faces off its centre line) and the
opponents' bodies. Opponents move along their own paths and hide whatever stands behind
them. Ranges carry Gaussian noise of range_sigma_cm + range_sigma_share * range; a share of the
points return nothing (inf), as do those beyond max_range_cm.

    from velmor.map import BeaconMap
    from velmor.sim.lidar import Lidar, LidarModel, Opponent

    lidar = Lidar(table, BeaconMap.from_file(path).side("left").posts, LidarModel(),
                  opponents=[Opponent([(150.0, 60.0), (150.0, 160.0)])])
    scan = lidar.scan(start_time_ns, truth_at, rng)   # a velmor.estimator.LidarScan

truth_at(t_ns) gives the true pose (x m, y m, heading rad) at a time; revolution_motion() turns
it into the RevolutionMotion the detections are de-skewed with. The run loop does not read
the lidar yet: the filter does not score scans.
"""

from __future__ import annotations

import dataclasses
import math
from typing import Callable, Sequence

import numpy as np

from velmor.estimator import LidarMount, LidarScan, RevolutionMotion
from velmor.map import WorldMap

TruthAt = Callable[[int], Sequence[float]]


@dataclasses.dataclass(frozen=True)
class LidarModel:
    """What the lidar is and where it sits. rate_hz revolutions a second of points points each,
    starting at start_angle_rad; mount (forward_cm, strafe_cm, yaw_rad) on the robot; high:
    at post height (posts and opponents' beacons) or low (walls and opponents' bodies);
    wall_faces: a low lidar sees each wall's faces, as a real one does, rather than its centre
    line."""
    rate_hz: float = 10.0
    points: int = 360
    start_angle_rad: float = -math.pi
    mount: tuple[float, float, float] = (0.0, 0.0, 0.0)
    high: bool = True
    range_sigma_cm: float = 1.0
    range_sigma_share: float = 0.005
    missing_share: float = 0.02
    min_range_cm: float = 5.0
    max_range_cm: float = 1200.0
    wall_faces: bool = True

    @property
    def revolution_ns(self) -> int:
        return round(1e9 / self.rate_hz)

    @property
    def increment_rad(self) -> float:
        return 2.0 * math.pi / self.points


@dataclasses.dataclass(frozen=True)
class Opponent:
    """A robot going back and forth along path (table cm) at speed_cm_s, from t = 0: a body of
    radius_cm seen low, and a beacon of beacon_radius_cm on top seen high (0: none)."""
    path: Sequence[tuple[float, float]]
    speed_cm_s: float = 30.0
    radius_cm: float = 15.0
    beacon_radius_cm: float = 4.0

    def position(self, t_ns: int | np.ndarray) -> np.ndarray:
        """Where the opponent's centre is at t_ns (cm), shape (..., 2)."""
        points = np.asarray(self.path, dtype=float).reshape(-1, 2)
        if len(points) == 1 or self.speed_cm_s <= 0.0:
            return np.broadcast_to(points[0], np.shape(t_ns) + (2,)).copy()
        legs = np.hypot(*np.diff(points, axis=0).T)
        ends = np.concatenate([[0.0], np.cumsum(legs)])
        total = ends[-1]
        travelled = np.asarray(t_ns, dtype=float) * 1e-9 * self.speed_cm_s % (2.0 * total)
        along = np.where(travelled > total, 2.0 * total - travelled, travelled)
        leg = np.clip(np.searchsorted(ends, along, side="right") - 1, 0, len(legs) - 1)
        share = (along - ends[leg]) / np.where(legs[leg] > 0.0, legs[leg], 1.0)
        return points[leg] + share[..., None] * (points[leg + 1] - points[leg])


def _circle_hits(origins: np.ndarray, dirs: np.ndarray, centres: np.ndarray,
                 radius: np.ndarray) -> np.ndarray:
    """Distance along each ray to the first circle it enters, inf for none; centres (n, m, 2)
    or (m, 2), radius (m,)."""
    if centres.shape[-2] == 0:
        return np.full(len(origins), np.inf)
    f = origins[:, None, :] - centres
    b = np.einsum("nmk,nk->nm", f, dirs)
    c = np.einsum("nmk,nmk->nm", f, f) - radius ** 2
    disc = b * b - c
    with np.errstate(invalid="ignore"):
        t = -b - np.sqrt(disc)
    t = np.where((disc >= 0.0) & (t > 0.0), t, np.inf)
    return t.min(axis=1)


def _segment_hits(origins: np.ndarray, dirs: np.ndarray, segments: np.ndarray) -> np.ndarray:
    """Distance along each ray to the first segment (m, 4: x0, y0, x1, y1) it crosses."""
    if len(segments) == 0:
        return np.full(len(origins), np.inf)
    start = segments[:, :2]
    edge = segments[:, 2:] - start
    denom = dirs[:, 0, None] * edge[:, 1] - dirs[:, 1, None] * edge[:, 0]
    rel = start[None, :, :] - origins[:, None, :]
    with np.errstate(divide="ignore", invalid="ignore"):
        t = (rel[..., 0] * edge[:, 1] - rel[..., 1] * edge[:, 0]) / denom
        u = (rel[..., 0] * dirs[:, 1, None] - rel[..., 1] * dirs[:, 0, None]) / denom
    hit = (np.abs(denom) > 1e-12) & (t > 0.0) & (u >= 0.0) & (u <= 1.0)
    return np.where(hit, t, np.inf).min(axis=1)


def _wall_surfaces(table: WorldMap, faces: bool) -> np.ndarray:
    """The segments a low lidar's rays can meet (m, 4): each wall's centre line, or with faces
    the four sides of its band (centre line +- half its width, flat at the ends) when it has a
    width and a length."""
    sides = []
    for w in table.walls():
        a, b = np.array([w.start_x, w.start_y]), np.array([w.end_x, w.end_y])
        length = float(np.hypot(*(b - a)))
        half = 0.5 * w.width_cm
        if not (faces and half > 0.0 and math.isfinite(half) and length > 0.0):
            sides.append((*a, *b))
            continue
        n = np.array([a[1] - b[1], b[0] - a[0]]) / length * half
        sides += [(*(a + n), *(b + n)), (*(a - n), *(b - n)), (*(a - n), *(a + n)),
                  (*(b - n), *(b + n))]
    return np.asarray(sides, dtype=float).reshape(-1, 4)


class Lidar:
    """A lidar on the simulated robot, around `table` with `posts` (velmor.map.BeaconPost, or
    (x_cm, y_cm, radius_cm) tuples; seen when mounted high) and `opponents`."""

    def __init__(self, table: WorldMap, posts: Sequence = (), model: LidarModel = LidarModel(),
                 opponents: Sequence[Opponent] = ()) -> None:
        if model.points < 1 or model.rate_hz <= 0.0:
            raise ValueError(f"a lidar needs points >= 1 and rate_hz > 0, not {model.points} and "
                             f"{model.rate_hz}")
        self.model = model
        self.opponents = list(opponents)
        circles = [(p.x_cm, p.y_cm, p.radius_cm) if hasattr(p, "radius_cm") else tuple(p)
                   for p in posts]
        self._posts = np.asarray(circles, dtype=float).reshape(-1, 3)
        self._walls = _wall_surfaces(table, model.wall_faces)
        self.mount = LidarMount((model.mount[0], model.mount[1]), model.mount[2])

    def point_times_ns(self, start_time_ns: int) -> np.ndarray:
        """When the head passes each point's angle, ns."""
        fractions = np.arange(self.model.points) / self.model.points
        return start_time_ns + np.round(fractions * self.model.revolution_ns).astype(np.int64)

    def true_ranges(self, start_time_ns: int, truth_at: TruthAt) -> np.ndarray:
        """What each point would measure without noise or missing returns, cm (inf: nothing)."""
        m = self.model
        times = self.point_times_ns(start_time_ns)
        poses = np.array([truth_at(int(t)) for t in times], dtype=float)
        x_cm, y_cm, heading = poses[:, 0] * 100.0, poses[:, 1] * 100.0, poses[:, 2]
        c, s = np.cos(heading), np.sin(heading)
        origins = np.stack([x_cm + c * m.mount[0] - s * m.mount[1],
                            y_cm + s * m.mount[0] + c * m.mount[1]], axis=1)
        # The scan record keeps its angles as single floats: cast along those very angles.
        start, step = float(np.float32(m.start_angle_rad)), float(np.float32(m.increment_rad))
        angles = heading + float(np.float32(m.mount[2])) + start + np.arange(m.points) * step
        dirs = np.stack([np.cos(angles), np.sin(angles)], axis=1)
        if self.opponents:
            centres = np.stack([o.position(times) for o in self.opponents], axis=1)
            radii = np.array([o.beacon_radius_cm if m.high else o.radius_cm
                              for o in self.opponents])
            seen = radii > 0.0
            opponents = _circle_hits(origins, dirs, centres[:, seen], radii[seen])
        else:
            opponents = np.full(m.points, np.inf)
        if m.high:
            fixed = _circle_hits(origins, dirs, self._posts[:, :2], self._posts[:, 2])
        else:
            fixed = _segment_hits(origins, dirs, self._walls)
        return np.minimum(fixed, opponents)

    def scan(self, start_time_ns: int, truth_at: TruthAt, rng: np.random.Generator) -> LidarScan:
        """One revolution starting at start_time_ns, with the model's noise and missing
        returns drawn from rng."""
        m = self.model
        ranges = self.true_ranges(start_time_ns, truth_at)
        finite = np.isfinite(ranges)
        noise = rng.normal(0.0, 1.0, m.points) * (m.range_sigma_cm + m.range_sigma_share
                                                  * np.where(finite, ranges, 0.0))
        measured = np.where(finite, np.maximum(ranges + noise, 0.0), np.inf)
        measured[rng.random(m.points) < m.missing_share] = np.inf
        measured[measured > m.max_range_cm] = np.inf
        return LidarScan(start_time_ns, measured.astype(np.float32),
                         angle_increment_rad=m.increment_rad, start_angle_rad=m.start_angle_rad,
                         revolution_ns=m.revolution_ns, mount=self.mount,
                         min_range_cm=m.min_range_cm, max_range_cm=m.max_range_cm)


def revolution_motion(truth_at: TruthAt, start_time_ns: int, revolution_ns: int) -> RevolutionMotion:
    """The robot's true motion over one revolution, in its frame at the start (cm, rad)."""
    x0, y0, h0 = truth_at(start_time_ns)
    x1, y1, h1 = truth_at(start_time_ns + revolution_ns)
    dx, dy = (x1 - x0) * 100.0, (y1 - y0) * 100.0
    c, s = math.cos(h0), math.sin(h0)
    turn = math.remainder(h1 - h0, 2.0 * math.pi)
    return RevolutionMotion(c * dx + s * dy, c * dy - s * dx, turn)
