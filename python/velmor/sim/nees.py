"""How well a filter's own uncertainty matches its errors: the normalised estimation error
squared (NEES) against its covariance, step by step. A consistent filter's position NEES
averages 2 (two degrees of freedom) and its heading NEES 1; far above, it is overconfident,
far below, it claims less than it knows."""

from __future__ import annotations

from typing import Sequence

import numpy as np

# Added to every variance: a collapsed cloud still gives a finite, if huge, figure.
VARIANCE_FLOOR = 1e-12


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


def consistency(estimates: np.ndarray, truths: np.ndarray,
                covariances: Sequence[np.ndarray]) -> dict[str, float]:
    """The run's mean position and heading NEES; nothing without covariances."""
    if len(covariances) != len(estimates) or not len(covariances):
        return {}
    position, heading = nees(estimates, truths, covariances)
    return {"position_nees": float(np.mean(position)), "heading_nees": float(np.mean(heading))}
