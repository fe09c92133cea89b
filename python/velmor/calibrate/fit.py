"""The fit: the odometry's distance scale, turn scale and curvature by nonlinear least squares
(scipy.optimize.least_squares) of the corrected odometry path against a recording's absolute
fixes, each on the axes it fixes and in its own sigmas; confidence intervals from the
Jacobian at the solution, scaled by the residuals' spread but never below the fixes' own
sigmas, and widened by the residuals' correlation from fix to fix (the odometry's noise ties
neighbouring fixes together). They are indicative: on the simulator's runs the truth falls
outside them for the turn scale and curvature about 3 times in 10.

Every recording also gets its own starting pose (x, y, heading of the odometry's first
reading on the table), fitted alongside: only the calibration is shared. Fixes far off the
fitted path (a wall contact matched to the wrong wall) are found with a robust first pass and
left out of the final, plain least-squares pass, which gives the intervals.
"""

from __future__ import annotations

import dataclasses
import math
from typing import Any, Sequence

import numpy as np
from scipy.optimize import least_squares
from scipy.stats import t as student_t

from velmor.flightlog import Flight

from .model import PARAMETERS, Calibration, CalibrationError, corrected_path, raw_steps

__all__ = ["OUTLIER_SIGMAS", "Track", "fit", "track"]

# A fix whose residual exceeds this many (rescaled) sigmas after the robust pass is left out.
OUTLIER_SIGMAS = 5.0
MIN_FIXES = 2
FIRST_WINDOW_NS = 15_000_000_000
MIN_SIGMA = 1e-6  # the filter's own floor on an observation's sigma


@dataclasses.dataclass
class Track:
    """One recording prepared for the fit: its raw readings in input order and its fixes."""

    path: str
    readings: np.ndarray  # (N, 3) raw odometry readings, odometry and observation ones merged
    times_ns: np.ndarray  # (N,)
    fix_rows: np.ndarray  # (F,) index into readings of each fix's reading
    fix_poses: np.ndarray  # (F, 3)
    fix_sigmas: np.ndarray  # (F, 3), inf on free axes
    fix_times_ns: np.ndarray  # (F,)
    # Where between fix_rows and the next reading each fix was captured (0: at the row), for
    # fixes whose capture time the recording gives (format version 2).
    fix_fractions: np.ndarray | None = None

    def __post_init__(self) -> None:
        self.steps = raw_steps(self.readings)

    def at_fixes(self, path: np.ndarray) -> np.ndarray:
        """The poses of path (one row per reading, heading unwrapped) where each fix was
        taken."""
        here = path[self.fix_rows]
        if self.fix_fractions is None or not self.fix_fractions.any():
            return here
        after = path[np.minimum(self.fix_rows + 1, len(path) - 1)]
        return here + self.fix_fractions[:, None] * (after - here)

    def start_guess(self) -> np.ndarray:
        """The first reading, moved onto the first fix on the axes it fixes."""
        start = self.readings[0].copy()
        first = self.fix_rows[0]
        offset = self.fix_poses[0] - self.readings[first]
        offset[2] = math.remainder(offset[2], 2.0 * math.pi)
        fixed = np.isfinite(self.fix_sigmas[0])
        start[fixed] += offset[fixed]
        return start


def track(flight: Flight) -> Track:
    """The readings and fixes of a recording. Raises CalibrationError for one with fewer than
    two fixes or no odometry."""
    fixes = flight.fixes()
    if not fixes:
        raise CalibrationError(f"{flight.path}: no absolute fixes (start-zone snaps, wall "
                               "contacts, camera fixes): nothing to calibrate against")
    if len(fixes) < MIN_FIXES:
        raise CalibrationError(f"{flight.path}: a single absolute fix: calibration needs at "
                               "least two, with driving between them")
    if len(flight.odometry_readings) < 2:
        raise CalibrationError(f"{flight.path}: no odometry readings to calibrate")
    rows: list[tuple[int, int, int, tuple[float, float, float]]] = [
        (int(seq), 0, int(t), tuple(r)) for seq, t, r in
        zip(flight.odometry_sequences, flight.odometry_times_ns, flight.odometry_readings)]
    fix_ids = {id(f) for f in fixes}
    for o in flight.observations:
        if id(o) in fix_ids and o.reading is not None:
            rows.append((o.sequence, 1, o.time_ns, o.reading))
    rows.sort(key=lambda r: (r[0], r[1]))
    sequences = np.array([r[0] for r in rows])
    readings = np.array([r[3] for r in rows], dtype=np.float64)
    times = np.array([r[2] for r in rows], dtype=np.uint64)
    fix_rows = []
    for f in fixes:
        # The fix's own reading where it was recorded, else the last one before it.
        at = int(np.searchsorted(sequences, f.sequence, side="right")) - 1
        fix_rows.append(max(at, 0))
    fractions = np.zeros(len(fixes))
    if len(flight.odometry_clock_ns) == len(flight.odometry_readings) and \
            any(f.capture_ns is not None for f in fixes):
        # A late fix is placed on the odometry path where it was captured, between the two
        # readings around its capture time: the odometry readings alone, in their own order.
        readings = flight.odometry_readings.astype(np.float64)
        times = flight.odometry_times_ns
        clock = flight.odometry_clock_ns.astype(np.float64)
        fix_rows = []
        for k, f in enumerate(fixes):
            when = float(f.capture_ns if f.capture_ns is not None else
                         clock[max(0, int(np.searchsorted(flight.odometry_sequences, f.sequence))
                                   - 1)])
            at = int(np.clip(np.searchsorted(clock, when, side="right") - 1, 0, len(clock) - 2))
            span = clock[at + 1] - clock[at]
            fractions[k] = float(np.clip((when - clock[at]) / span, 0.0, 1.0)) if span > 0 \
                else 0.0
            fix_rows.append(at)
    sigmas = np.array([f.sigma for f in fixes], dtype=np.float64)
    fixed = np.isfinite(sigmas) & (sigmas > 0)
    sigmas[fixed] = np.maximum(sigmas[fixed], MIN_SIGMA)
    return Track(flight.path, readings, times, np.array(fix_rows),
                 np.array([f.pose for f in fixes], dtype=np.float64), sigmas,
                 np.array([f.time_ns for f in fixes], dtype=np.uint64), fractions)


def _residuals(params: np.ndarray, tracks: Sequence[Track],
               keep: Sequence[np.ndarray]) -> np.ndarray:
    values = params[:3]
    out = []
    for k, (tr, mask) in enumerate(zip(tracks, keep)):
        start = params[3 + 3 * k:6 + 3 * k]
        path = corrected_path(tr.steps, values, start)
        difference = tr.at_fixes(path) - tr.fix_poses
        difference[:, 2] = np.remainder(difference[:, 2] + math.pi, 2.0 * math.pi) - math.pi
        out.append((difference / tr.fix_sigmas)[mask])
    return np.concatenate(out)


def _lag_one_correlation(params: np.ndarray, tracks: Sequence[Track],
                         keep: Sequence[np.ndarray]) -> float:
    """The residuals' correlation from one fix to the next on the same axis, pooled over the
    axes and recordings (0 when there are too few to tell)."""
    products, squares = 0.0, 0.0
    for k, (tr, mask) in enumerate(zip(tracks, keep)):
        start = params[3 + 3 * k:6 + 3 * k]
        path = corrected_path(tr.steps, params[:3], start)
        difference = tr.at_fixes(path) - tr.fix_poses
        difference[:, 2] = np.remainder(difference[:, 2] + math.pi, 2.0 * math.pi) - math.pi
        normalised = difference / tr.fix_sigmas
        for axis in range(3):
            series = normalised[mask[:, axis], axis]
            if len(series) > 2:
                series = series - series.mean()
                products += float(series[1:] @ series[:-1])
                squares += float(series @ series)
    return products / squares if squares > 0.0 else 0.0


def _windows(tracks: Sequence[Track]) -> list[int]:
    """Lengths (ns from each recording's start) of the growing stages: 15 s, doubling, up to
    the longest recording."""
    longest = max(int(tr.times_ns[-1] - tr.times_ns[0]) for tr in tracks)
    windows, window = [], FIRST_WINDOW_NS
    while window < longest:
        windows.append(window)
        window *= 2
    return windows


def _least_squares(*args: Any, **kwargs: Any) -> Any:
    try:
        return least_squares(*args, **kwargs)
    except ValueError as error:
        # Fixes far beyond the odometry's reach, for one: residuals no double holds.
        raise CalibrationError(f"the fixes cannot be fitted: {error}") from None


def fit(flights: Sequence[Flight]) -> Calibration:
    """The calibration that best explains the fixes of the recordings. Raises
    CalibrationError when they cannot determine it."""
    if not flights:
        raise CalibrationError("no recordings to calibrate from")
    tracks = [track(f) for f in flights]
    keep = [np.isfinite(tr.fix_sigmas) & (tr.fix_sigmas > 0) for tr in tracks]
    x0 = np.concatenate([[1.0, 1.0, 0.0]] + [tr.start_guess() for tr in tracks])
    n = len(x0)
    if sum(int(k.sum()) for k in keep) <= n:
        raise CalibrationError(f"{sum(int(k.sum()) for k in keep)} fixed axes in all: too few "
                               f"to determine {n} unknowns (the calibration and each "
                               "recording's start); drive longer or past more fixes")
    lower = np.concatenate([[0.5, 0.5, -2.0]] + [[-np.inf] * 3] * len(tracks))
    upper = np.concatenate([[2.0, 2.0, 2.0]] + [[np.inf] * 3] * len(tracks))
    # Over minutes, a badly calibrated path winds far from the fixes and the problem has many
    # local minima: fit the first seconds of every recording, then ever more of them, each
    # stage starting from the last one's solution.
    x = x0
    for window in _windows(tracks):
        early = [mask & (tr.fix_times_ns[:, None] <= tr.times_ns[0] + window)
                 for tr, mask in zip(tracks, keep)]
        if sum(int(e.sum()) for e in early) > n:
            x = _least_squares(_residuals, x, args=(tracks, early), bounds=(lower, upper),
                               loss="soft_l1", f_scale=3.0, x_scale="jac").x
    robust = _least_squares(_residuals, x, args=(tracks, keep), bounds=(lower, upper),
                            loss="soft_l1", f_scale=3.0, x_scale="jac")
    # Rescale by the spread of the inliers before calling a fix an outlier: the sigmas a robot
    # claims may be generous or tight.
    residuals = _residuals(robust.x, tracks, keep)
    scale = max(1.0, float(1.4826 * np.median(np.abs(residuals))))
    dropped = 0
    split = np.cumsum([int(k.sum()) for k in keep])[:-1]
    for mask, r in zip(keep, np.split(residuals, split)):
        bad = np.abs(r) > OUTLIER_SIGMAS * scale
        dropped += int(bad.sum())
        positions = np.argwhere(mask)
        for (i, j), is_bad in zip(positions, bad):
            if is_bad:
                mask[i, j] = False
    final = _least_squares(_residuals, robust.x, args=(tracks, keep), bounds=(lower, upper),
                           x_scale="jac")
    residuals = final.fun
    m = len(residuals)
    dof = m - n
    if dof <= 0:
        raise CalibrationError(f"after leaving out {dropped} outlying fixed axes, {m} are left: "
                               f"too few to determine {n} unknowns")
    jac = final.jac
    # The fixes' own sigmas are a floor: residuals smaller than they claim (a wall contact
    # squares the robot better than its sigma says) must not shrink the intervals, because
    # the dead reckoning's random walk ties neighbouring residuals together.
    variance = max(1.0, float(residuals @ residuals) / dof)
    # Neighbouring fixes share the dead reckoning's noise: as many fixes tell less than as many
    # independent ones. An AR(1) view of the residuals along each run says how much less.
    rho = min(max(_lag_one_correlation(final.x, tracks, keep), 0.0), 0.9)
    variance *= (1.0 + rho) / (1.0 - rho)
    try:
        covariance = np.linalg.inv(jac.T @ jac) * variance
    except np.linalg.LinAlgError:
        raise CalibrationError("the fixes do not determine the calibration (a singular "
                               "problem): drive straight and turn between fixes") from None
    spread = np.sqrt(np.maximum(np.diag(covariance)[:3], 0.0))
    half = float(student_t.ppf(0.975, dof))
    values = final.x[:3]
    details = {
        "recordings": [tr.path for tr in tracks],
        "fixes": int(sum(len(tr.fix_rows) for tr in tracks)),
        "fixed_axes": m,
        "outlying_axes_left_out": dropped,
        "residual_rms_sigmas": math.sqrt(float(residuals @ residuals) / m),
        "residual_lag_one_correlation": rho,
        "starts": [final.x[3 + 3 * k:6 + 3 * k].tolist() for k in range(len(tracks))],
        "seconds": [float(tr.times_ns[-1] - tr.times_ns[0]) / 1e9 for tr in tracks],
        "distance_m": [float(np.sum(np.abs(tr.steps[0]))) for tr in tracks],
    }
    return Calibration(*map(float, values), ci95={k: float(half * s) for k, s in
                                                  zip(PARAMETERS, spread)}, details=details)
