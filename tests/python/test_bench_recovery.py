"""bench/recovery's figures: which pushes count, when a recovery counts, what a false alarm is."""

import importlib.machinery
import importlib.util
import pathlib

import numpy as np
import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "recovery"


@pytest.fixture(scope="module")
def bench():
    loader = importlib.machinery.SourceFileLoader("bench_recovery", str(BENCH))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


TIMES = np.round(np.arange(0.0, 10.0, 0.01), 2)


def error_path(*spans):
    """12 cm off within each (from, to) span, 1 cm elsewhere."""
    error = np.full(TIMES.shape, 1.0)
    for low, high in spans:
        error[(TIMES >= low) & (TIMES < high)] = 12.0
    return error


@pytest.mark.parametrize("error, pushes, expected", [
    (error_path((2.0, 3.5)), [[1.8, 2.0]], [1.5]),  # back at 3.5 s, 1.5 s after the push's end
    (error_path((2.0, 10.0)), [[1.8, 2.0]], [None]),  # never back
    # Back for half a second only: the recovery counts from when it stays back.
    (error_path((2.0, 3.0), (3.5, 5.0)), [[1.8, 2.0]], [3.0]),
    (error_path(), [[1.8, 2.0]], []),  # a shove the wall stopped: no push to recover from
    (error_path((2.0, 3.0), (6.0, 7.0)), [[1.8, 2.0], [5.8, 6.0]], [1.0, 1.0]),
])
def test_recovery_times_count_pushes_that_moved_the_estimate(bench, error, pushes, expected):
    assert bench.recovery_times(TIMES, error, pushes) == pytest.approx(expected)


def test_a_false_alarm_is_a_detection_with_nothing_lost_and_no_push_near(bench):
    error = error_path((2.0, 3.5))
    detections = [1.0, 2.5, 3.9, 6.0]  # before the push, while lost, just after it, long after
    assert bench.false_alarms(TIMES, error, detections, [[1.8, 3.0]]) == [1.0, 6.0]
