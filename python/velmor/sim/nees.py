"""How well a filter's own uncertainty matches its errors: the normalised estimation error
squared (NEES) against its covariance, step by step. A consistent filter's position NEES
averages 2 (two degrees of freedom) and its heading NEES 1; far above, it is overconfident,
far below, it claims less than it knows."""

from __future__ import annotations

import math
from typing import Sequence

import numpy as np

# Added to every variance: a collapsed cloud still gives a finite, if huge, figure.
VARIANCE_FLOOR = 1e-12
# The position NEES a consistent filter exceeds at 1 % of its steps: the chi-squared quantile of
# two degrees of freedom, -2 ln 0.01.
BOUND_99 = -2.0 * math.log(0.01)


def nees(estimates: np.ndarray, truths: np.ndarray,
         covariances: Sequence[np.ndarray]) -> tuple[np.ndarray, np.ndarray]:
    """Position (2 degrees of freedom) and heading NEES per step. estimates and truths: x m,
    y m, heading rad, shape (T, 3); covariances: T arrays of shape (3, 3)."""
    cov = np.asarray(covariances, dtype=float)
    error = estimates[:, :2] - truths[:, :2]
    position = cov[:, :2, :2] + VARIANCE_FLOOR * np.eye(2)
    position_nees = np.einsum("ti,ti->t", error, np.linalg.solve(position, error[..., None])[..., 0])
    heading_error = np.angle(np.exp(1j * (estimates[:, 2] - truths[:, 2])))
    heading_nees = heading_error ** 2 / (cov[:, 2, 2] + VARIANCE_FLOOR)
    return position_nees, heading_nees


def consistency(estimates: np.ndarray, truths: np.ndarray, covariances: Sequence[np.ndarray],
                disturbed_from: int | None = None) -> dict[str, float]:
    """The run's mean position and heading NEES and the share of steps whose position NEES lies
    beyond the 99 % bound (a consistent filter: 0.01); with disturbed_from, the index of the
    step a push or a slip began at, also that share from there on. Nothing without
    covariances."""
    if len(covariances) != len(estimates) or not len(covariances):
        return {}
    position, heading = nees(estimates, truths, covariances)
    summary = {"position_nees": float(np.mean(position)), "heading_nees": float(np.mean(heading)),
               "beyond_99": float(np.mean(position > BOUND_99))}
    if disturbed_from is not None and disturbed_from < len(position):
        summary["beyond_99_disturbed"] = float(np.mean(position[disturbed_from:] > BOUND_99))
    return summary
