"""velmor.map's distance-sensor queries: a ray meets the border where geometry says, a cone
sees the nearest wall point inside it (checked against a dense sampling of the walls), lines are
never seen, and bad cones raise ValueError."""

from __future__ import annotations

import math

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from velmor.map import MapSegment, SegmentKind, WallHit, WorldMap  # noqa: E402

SETTINGS = settings(max_examples=60, deadline=None, derandomize=True)


def table(walls=(), lines=()) -> WorldMap:
    m = WorldMap()
    m.width_cm = 300.0
    m.height_cm = 200.0
    segs = []
    for kind, pts in ((SegmentKind.WALL, walls), (SegmentKind.LINE, lines)):
        for sx, sy, ex, ey in pts:
            s = MapSegment()
            s.kind = kind
            s.start_x, s.start_y, s.end_x, s.end_y = sx, sy, ex, ey
            s.width_cm = 2.0
            segs.append(s)
    m.segments = segs
    return m


def test_ray_meets_the_border_and_ignores_lines():
    m = table(lines=[(200, 0, 200, 200)])
    hit = m.nearest_wall_along_ray(100.0, 50.0, 0.0)
    assert isinstance(hit, WallHit)
    assert hit.distance == pytest.approx(200.0)
    assert (hit.x, hit.y) == pytest.approx((300.0, 50.0))
    assert hit.segment is None and hit.border == 1
    assert m.nearest_wall_along_ray(100.0, 50.0, 0.0, max_range=150.0) is None


def test_a_stored_wall_is_named_by_its_index():
    m = table(walls=[(150, 120, 150, 200)], lines=[(0, 0, 10, 10)])
    hit = m.nearest_wall_in_cone(130.0, 110.0, 0.0, math.radians(30))
    assert hit.segment == 0 and hit.border is None
    assert hit.distance == pytest.approx(math.hypot(20, 10), abs=1e-4)


@pytest.mark.parametrize("kwargs, message", [
    (dict(half_angle=-0.1), "half_angle"),
    (dict(half_angle=math.pi / 2 + 1e-3), "half_angle"),
    (dict(half_angle=math.nan), "half_angle"),
    (dict(direction=math.inf), "direction"),
    (dict(max_range=-1.0), "max_range"),
    (dict(max_range=math.nan), "max_range"),
])
def test_bad_cones_raise(kwargs, message):
    args = dict(x=10.0, y=10.0, direction=0.0, half_angle=0.2, max_range=100.0) | kwargs
    with pytest.raises(ValueError, match=message):
        table().nearest_wall_in_cone(**args)


def sampled_nearest(walls, x, y, direction, half, max_range):
    """The nearest of many points along every wall (borders included) inside the cone."""
    best = math.inf
    border = [(0, 0, 300, 0), (300, 0, 300, 200), (300, 200, 0, 200), (0, 200, 0, 0)]
    for sx, sy, ex, ey in list(walls) + border:
        for k in range(401):
            t = k / 400
            px, py = sx + t * (ex - sx), sy + t * (ey - sy)
            d = math.hypot(px - x, py - y)
            if d > max_range:
                continue
            if d > 0:
                off = math.atan2(py - y, px - x) - direction
                off = math.atan2(math.sin(off), math.cos(off))
                if abs(off) > half:
                    continue
            best = min(best, d)
    return best


coords = st.floats(min_value=-20, max_value=320, allow_nan=False)
walls = st.lists(st.tuples(st.floats(0, 300), st.floats(0, 200), st.floats(0, 300),
                           st.floats(0, 200)), max_size=4)


@SETTINGS
@given(walls, coords, coords, st.floats(-math.pi, math.pi), st.floats(0.05, math.pi / 2 - 0.01),
       st.sampled_from([math.inf, 400.0, 120.0]))
def test_cone_sees_the_nearest_wall_point_inside_it(ws, x, y, direction, half, max_range):
    m = table(walls=ws)
    hit = m.nearest_wall_in_cone(x, y, direction, half, max_range)
    sampled = sampled_nearest(ws, x, y, direction, half, max_range)
    if hit is None:
        # Sampling can only find points the exact query also sees.
        assert sampled == math.inf
        return
    # The exact answer is never farther than a sampled point, and sampling comes close to it
    # unless the wall only grazes the cone between two samples.
    assert hit.distance <= sampled + 1e-3
    assert math.hypot(hit.x - x, hit.y - y) == pytest.approx(hit.distance, abs=1e-3)
    if hit.distance > 0.01:  # nearer, the point's float rounding blurs its direction
        off = math.atan2(hit.y - y, hit.x - x) - direction
        assert abs(math.atan2(math.sin(off), math.cos(off))) <= half + 1e-4
    assert hit.distance <= max_range


def band_outline(sx, sy, ex, ey, half=1.0):
    """The four sides of a wall's band (half its 2 cm width either side, flat ends); a
    zero-length wall stays its point."""
    length = math.hypot(ex - sx, ey - sy)
    if length == 0:
        return [(sx, sy, ex, ey)]
    nx, ny = -(ey - sy) / length * half, (ex - sx) / length * half
    return [(sx + nx, sy + ny, ex + nx, ey + ny), (sx - nx, sy - ny, ex - nx, ey - ny),
            (sx - nx, sy - ny, sx + nx, sy + ny), (ex - nx, ey - ny, ex + nx, ey + ny)]


def inside_band(sx, sy, ex, ey, x, y, half=1.0):
    dx, dy = ex - sx, ey - sy
    length_sq = dx * dx + dy * dy
    along = (x - sx) * dx + (y - sy) * dy
    return length_sq > 0 and 0 <= along <= length_sq and \
        abs(dx * (y - sy) - dy * (x - sx)) <= half * math.sqrt(length_sq)


def test_the_face_of_a_thin_wall_is_half_its_width_nearer():
    m = table(walls=[(100, 0, 100, 50)])
    segments = m.segments
    segments[0].width_cm = 2.2
    m.segments = segments
    centre = m.nearest_wall_along_ray(90.0, 20.0, 0.0)
    face = m.nearest_wall_along_ray(90.0, 20.0, 0.0, to_face=True)
    assert centre.distance == pytest.approx(10.0)
    assert face.distance == pytest.approx(8.9, abs=1e-5) and face.x == pytest.approx(98.9)
    # Border walls have no width: both answers agree.
    assert m.nearest_wall_in_cone(90.0, 20.0, -math.pi / 2, 0.1, to_face=True).distance == \
        m.nearest_wall_in_cone(90.0, 20.0, -math.pi / 2, 0.1).distance


@SETTINGS
@given(walls, coords, coords, st.floats(-math.pi, math.pi), st.floats(0.05, math.pi / 2 - 0.01),
       st.sampled_from([math.inf, 400.0, 120.0]))
def test_cone_sees_the_nearest_face_point_inside_it(ws, x, y, direction, half, max_range):
    m = table(walls=ws)
    hit = m.nearest_wall_in_cone(x, y, direction, half, max_range, to_face=True)
    if any(inside_band(*w, x, y) for w in ws):
        assert hit is not None and hit.distance == 0.0
        return
    sides = [side for w in ws for side in band_outline(*w)]
    sampled = sampled_nearest(sides, x, y, direction, half, max_range)
    centre = m.nearest_wall_in_cone(x, y, direction, half, max_range)
    if hit is None:
        assert sampled == math.inf and centre is None
        return
    assert hit.distance <= sampled + 1e-3
    assert centre is None or hit.distance <= centre.distance + 1e-4
    assert math.hypot(hit.x - x, hit.y - y) == pytest.approx(hit.distance, abs=1e-3)
