"""Errors against the ground truth: the one scoring every tool uses, so that the simulator, the
replay and the tuning search give one run one figure."""

import math

import numpy as np
import pytest

from velmor import record
from velmor.metrics import align_to_truth, error_stats, pose_errors, wrap
from velmor.replay import summarize
from velmor.sim import SimConfig, run
from velmor.tune import LogCase, SimCase, score


@pytest.mark.parametrize("angle, wrapped", [
    (0.0, 0.0), (math.pi / 2, math.pi / 2), (3 * math.pi / 2, -math.pi / 2),
    (-3 * math.pi / 2, math.pi / 2), (2 * math.pi + 0.1, 0.1), (math.pi, -math.pi),
])
def test_heading_errors_wrap_into_a_half_turn_each_way(angle, wrapped):
    assert wrap(np.array([angle]))[0] == pytest.approx(wrapped)


def test_errors_are_taken_on_the_poses_as_the_filter_stores_them():
    truth = np.array([[0.0, 0.0, math.pi - 0.01], [1.0, 1.0, 0.0]])
    estimate = np.array([[0.03, 0.04, -math.pi + 0.01], [1.0, 1.0, 0.1]])
    position, heading = pose_errors(estimate, truth)
    assert position == pytest.approx([0.05, 0.0], abs=1e-7)
    assert heading == pytest.approx([0.02, 0.1], abs=1e-6)  # across the +-pi seam: small
    # float32 rows: a difference below float32's resolution is no error.
    position, _ = pose_errors(np.array([[0.1 + 1e-12, 0.2, 0.0]]), np.array([[0.1, 0.2, 0.0]]))
    assert position[0] == 0.0
    with pytest.raises(ValueError):
        pose_errors(estimate[:1], truth)


def test_each_truth_sample_meets_the_latest_estimate_at_or_before_it():
    times = np.array([10, 20, 20, 30])
    poses = np.arange(12, dtype=float).reshape(4, 3)
    scored, paired = align_to_truth(times, poses, np.array([5, 20, 25, 40]), np.zeros((4, 3)))
    assert scored.tolist() == [1, 2, 3]  # nothing was estimated before 5
    assert paired[:, 0].tolist() == [6.0, 6.0, 9.0]  # the last of the two at 20
    assert len(align_to_truth(times, poses, np.empty(0), np.empty((0, 3)))[0]) == 0


def test_statistics_in_cm_and_degrees():
    stats = error_stats(np.array([0.03, 0.04]), np.radians([-2.0, 1.0]))
    assert stats["position_rmse_cm"] == pytest.approx(math.sqrt((9 + 16) / 2))
    assert (stats["position_max_cm"], stats["final_position_cm"]) == pytest.approx((4.0, 4.0))
    assert stats["heading_rmse_deg"] == pytest.approx(math.sqrt(2.5))
    assert stats["heading_max_deg"] == pytest.approx(2.0)
    with pytest.raises(ValueError, match="no samples"):
        error_stats(np.empty(0), np.empty(0))


@pytest.mark.parametrize("seed, config", [(5, None), (8, {"particle_count": 64})])
def test_one_run_gives_one_figure_in_the_simulator_the_replay_and_the_tuning(
        tmp_path, seed, config):
    values = config or {}
    log = tmp_path / "run.mcap"
    from velmor.config import config_from_dict
    from velmor.sim.run import localization_config

    localization = config_from_dict(values, localization_config(seed))
    simulated = run(SimConfig(seed=seed, duration=2.0, record=log,
                              localization=localization)).summary["estimate"]
    replayed = summarize(record.replay(log), log)["truth"]["replayed"]
    keys = ("position_rmse_cm", "position_max_cm", "final_position_cm", "heading_rmse_deg",
            "heading_max_deg")
    assert {k: replayed[k] for k in keys} == {k: simulated[k] for k in keys}
    tuned_sim = score(SimCase(seed, 2.0), values)
    tuned_log = score(LogCase(str(log)), values)
    for figures in (tuned_sim, tuned_log):
        assert (figures.position_rmse_cm, figures.heading_rmse_deg) == (
            simulated["position_rmse_cm"], simulated["heading_rmse_deg"])
