"""Lost and found from Python: the options arrive through their description, bad settings are
refused by name, the quantile matches an independent one, the new scenarios push as described,
and in the simulator the recommended estimator notices a push and not a quiet run."""

import math

import numpy as np
import pytest
from scipy.special import ndtri

from velmor import sim
from velmor.estimator import (CollisionEvent, EstimatorOptions, inverse_normal_cdf,
                              kld_particle_count)
from velmor.filter import ParticleFilter
from velmor.map import WorldMap
from velmor.config import load_estimator_options
from velmor.sim import scenarios

STEP_MS = 10


def test_the_new_options_are_off_in_the_preset_and_round_trip():
    options = EstimatorOptions.specified()
    assert not options.detect_collisions and not options.adaptive_count
    changed = EstimatorOptions.specified(detect_collisions=True, fit_short_s=0.5,
                                         min_particles=10, max_particles=20, kld_quantile=0.95)
    assert changed.detect_collisions and changed.fit_short_s == 0.5
    assert changed.max_particles == 20 and changed != options


@pytest.mark.parametrize("fields, named", [
    ({"fit_short_s": -1.0}, "fit_short_s"),
    ({"fit_short_s": 6.0, "fit_long_s": 5.0}, "fit_short_s"),
    ({"min_particles": 300, "max_particles": 200}, "min_particles"),
    ({"kld_bin_cm": 0.0}, "kld_bin_cm"),
    ({"kld_quantile": 1.0}, "kld_quantile"),
])
def test_bad_settings_are_refused_by_name(fields, named):
    with pytest.raises(ValueError, match=named):
        EstimatorOptions(**fields)


def test_the_quantile_matches_an_independent_one_and_refuses_non_probabilities():
    p = np.concatenate([np.linspace(1e-6, 1 - 1e-6, 401), [1e-12, 0.02425, 0.97575, 0.999999]])
    ours = np.array([inverse_normal_cdf(float(x)) for x in p])
    np.testing.assert_allclose(ours, ndtri(p), rtol=2e-15, atol=1e-15)
    for bad in (0.0, 1.0, math.nan):
        with pytest.raises(ValueError, match="probability"):
            inverse_normal_cdf(bad)
    assert kld_particle_count(1, 0.05, 0.99) == 1 and kld_particle_count(100, 0.05, 0.99) == 1347


def test_a_fresh_filter_reports_no_collision():
    status = ParticleFilter(options=EstimatorOptions(detect_collisions=True)).recovery_status()
    assert status.detections == 0 and status.last is None
    assert CollisionEvent.Cause.FIT_DROP != CollisionEvent.Cause.UNEXPLAINED_READING


def test_two_pushes_shove_twice_and_push_off_line_waits_for_clear_floor():
    two = scenarios.scenario("two_pushes", 3, STEP_MS)
    truth = [1.0, 1.0, 0.0]
    moved = [t for t in range(STEP_MS, 20_001, STEP_MS) if two.disturb(t, truth)]
    (a0, a1), (b0, b1) = two.pushes()
    assert len(moved) == 40 and 4_000 <= b0 - a0 <= 6_000 and a1 - a0 == b1 - b0 == 200

    table = WorldMap()
    table.width_cm, table.height_cm = 300.0, 200.0
    off = scenarios.scenario("push_off_line", 3, STEP_MS)
    off.table = table  # no lines at all: clear at once
    truth = [1.0, 1.0, 0.0]
    moved = [t for t in range(STEP_MS, 20_001, STEP_MS) if off.disturb(t, truth)]
    (start, end), = off.pushes()
    assert moved[0] == start + STEP_MS and end - start == 200
    assert 0.10 <= math.hypot(truth[0] - 1.0, truth[1] - 1.0) <= 0.15


def test_the_recommended_estimator_notices_a_push_and_not_a_quiet_run():
    options = load_estimator_options()
    assert options.adaptive_count, "the cloud must grow on the detection"
    # Seed 1's shove comes at a wall contact and goes into the wall, which stops it.
    pushed = sim.run(sim.SimConfig(seed=2, duration=20.0, scenario="push", estimator=options))
    (start, _), = pushed.summary["pushes"]
    assert pushed.summary["detections"] and pushed.summary["detections"][0] > start
    assert pushed.summary["particle_count"]["max"] == options.max_particles
    quiet = sim.run(sim.SimConfig(seed=1, duration=20.0, estimator=options))
    assert quiet.summary["detections"] == []
    assert quiet.particle_counts[-1] <= options.max_particles // 4
