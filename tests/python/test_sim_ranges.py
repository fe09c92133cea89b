"""The simulator's distance sensors: four readings every 50 ms on the true pose, an opponent
that shortens what it hides, and the estimator localising better with them than without."""

from __future__ import annotations

import math

import numpy as np

from velmor import sim
from velmor.sim import ranges, scenarios
from velmor.sim.run import STEP_MS
from velmor.config import load_estimator_options as estimator_options
from velmor.sim.tables import load_table


def test_readings_come_at_20_hz_and_see_the_walls():
    table, _ = load_table(None)
    s = scenarios.scenario("ranges", 3, STEP_MS)
    truth = [1.5, 1.0, 0.0]
    assert s.ranges(40, truth, table) == []
    readings = s.ranges(50, truth, table)
    assert len(readings) == 4
    front = readings[0]
    hit = table.nearest_wall_in_cone(161.0, 100.0, 0.0, ranges.HALF_ANGLE_RAD, ranges.MAX_RANGE_CM,
                                     to_face=True)
    assert front.echo and abs(front.distance_cm - hit.distance) < 6 * (1.0 + 0.02 * hit.distance)


def test_the_opponent_hides_the_walls_only_while_it_is_there():
    table, _ = load_table(None)
    truth = [1.5, 1.0, 0.0]
    rng = np.random.default_rng(1)
    ahead = (150.0 + 11.0 + 40.0, 100.0)  # centre 40 cm in front of the front sensor
    seen = ranges.read(table, truth, rng, opponent=ahead)[0]
    assert seen.echo and seen.distance_cm < 40.0
    s = scenarios.scenario("ranges-opponent", 2, STEP_MS)
    assert s.opponent(0, truth) is None
    x, y = s.opponent(s.ACTIVE_MS[0], truth)
    assert math.hypot(x - 150.0, y - 100.0) == s.DISTANCE_CM


def test_the_estimator_does_better_with_the_sensors():
    options = estimator_options()
    plain = sim.run(sim.SimConfig(seed=4, duration=6.0, estimator=options)).summary
    ranged = sim.run(sim.SimConfig(seed=4, duration=6.0, scenario="ranges",
                                   estimator=options)).summary
    assert (ranged["estimate"]["position_rmse_cm"] < plain["estimate"]["position_rmse_cm"])
