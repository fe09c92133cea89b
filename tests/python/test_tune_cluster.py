"""The tuning search on a Dask cluster: a local scheduler with two worker processes runs the
same trials as the local process pool, bit for bit, and an unreachable scheduler is named in
the error."""

import pytest

from velmor.tune import Evaluator, SimCase, make_space, search

pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
distributed = pytest.importorskip("distributed", reason="python3-distributed is not installed "
                                  "(scripts/setup installs it)")

START = {"particle_count": 64, "process_translation_noise_m": 0.015,
         "process_translation_noise_per_m": 0.25, "process_heading_noise_rad": 0.015,
         "process_heading_noise_per_rad": 0.25, "observation_injection_ratio": 0.0,
         "resample_effective_sample_ratio": 0.05}


def small_search(evaluator):
    return search(make_space(), [SimCase(1, 1.0), SimCase(2, 1.0)], [SimCase(3, 1.0)], START,
                  trials=8, seed=3, population=5, keep=2, progress=False, evaluator=evaluator)


def test_a_cluster_runs_the_same_trials_as_the_local_pool():
    with Evaluator(2) as pool:
        local = small_search(pool)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with Evaluator(scheduler=cluster.scheduler_address) as evaluator:
            assert evaluator.workers == 2
            remote = small_search(evaluator)
    assert [(t.values, t.scores, t.objective) for t in remote.trials] == \
        [(t.values, t.scores, t.objective) for t in local.trials]
    assert [(c.values, c.held_out) for c in remote.candidates] == \
        [(c.values, c.held_out) for c in local.candidates]


def test_an_unreachable_scheduler_is_named_in_the_error():
    import socket

    from velmor.config import ConfigError

    with socket.socket() as s:  # a port nobody listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(ConfigError, match=f"cannot reach the Dask scheduler at .*:{port}"):
        Evaluator(scheduler=f"tcp://127.0.0.1:{port}", timeout_s=1.0)
