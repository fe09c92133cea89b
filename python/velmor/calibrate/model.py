"""The odometry's error model, the corrected path it gives, and the calibration file.

Over a step in which the robot truly drives d metres and turns phi radians, the odometry
reports a distance distance_scale * d and a turn turn_scale * phi + curvature * d (unequal
wheels curve a straight run). corrected_path() inverts that step by step with the arithmetic of
velmor.hal.CalibratedOdometry (the C++ wrapper a robot runs with), so a fitted calibration is
exactly what the robot will apply.
"""

from __future__ import annotations

import dataclasses
import json
import math
import os
from typing import Any

import numpy as np

__all__ = ["FILE_FORMAT", "Calibration", "CalibrationError", "corrected_path", "load_calibration",
           "raw_steps"]

FILE_FORMAT = "velmor.odometry-calibration"
FILE_VERSION = 1
PARAMETERS = ("distance_scale", "turn_scale", "curvature")
LIMITS = {"distance_scale": (0.5, 2.0), "turn_scale": (0.5, 2.0), "curvature": (-2.0, 2.0)}


class CalibrationError(ValueError):
    """Bad input to a calibration: a recording without enough fixes, a bad calibration file."""


@dataclasses.dataclass(frozen=True)
class Calibration:
    """The odometry's systematic errors (measured / true), each with its 95 % confidence
    interval half-width where estimated."""

    distance_scale: float = 1.0
    turn_scale: float = 1.0
    curvature: float = 0.0  # rad of measured turn per metre truly driven
    ci95: dict[str, float] | None = None
    details: dict[str, Any] | None = None  # what the fit saw: fixes, residuals, recordings

    def values(self) -> np.ndarray:
        return np.array([self.distance_scale, self.turn_scale, self.curvature])

    def then(self, refinement: "Calibration") -> "Calibration":
        """This calibration followed by one fitted to readings already corrected by it: the
        one calibration that does both. Its intervals are the refinement's, carried through
        (this one's own are taken as exact)."""
        s1, t1, c1 = self.values()
        s2, t2, c2 = refinement.values()
        ci = None
        if refinement.ci95 is not None:
            ci = {"distance_scale": s1 * refinement.ci95["distance_scale"],
                  "turn_scale": t1 * refinement.ci95["turn_scale"],
                  "curvature": abs(t1) * refinement.ci95["curvature"]}
        details = dict(refinement.details or {})
        if not self.is_identity:
            details["refines"] = {k: getattr(self, k) for k in PARAMETERS}
        # The odometry reports s1 s2 d and t1 (t2 phi + c2 d) + c1 s2 d.
        return Calibration(s1 * s2, t1 * t2, t1 * c2 + c1 * s2, ci, details or None)

    @property
    def is_identity(self) -> bool:
        return (self.distance_scale, self.turn_scale, self.curvature) == (1.0, 1.0, 0.0)

    def to_hal(self) -> Any:
        """The velmor.hal.OdometryCalibration a CalibratedOdometry applies."""
        from velmor.hal import OdometryCalibration

        return OdometryCalibration(self.distance_scale, self.turn_scale, self.curvature)

    def to_json(self) -> dict[str, Any]:
        out: dict[str, Any] = {"format": FILE_FORMAT, "version": FILE_VERSION,
                               **{k: getattr(self, k) for k in PARAMETERS}}
        if self.ci95 is not None:
            out["ci95"] = dict(self.ci95)
        if self.details is not None:
            out["details"] = self.details
        return out

    def save(self, path: str | os.PathLike[str]) -> None:
        with open(path, "w", encoding="utf-8") as stream:
            json.dump(self.to_json(), stream, indent=2)
            stream.write("\n")


def _parameter(document: dict[str, Any], key: str, low: float, high: float,
               name: str) -> float:
    value = document.get(key)
    number = math.nan
    if not isinstance(value, bool) and isinstance(value, (int, float)):
        try:
            number = float(value)
        except OverflowError:
            pass
    if not low <= number <= high:
        raise CalibrationError(f"{name}: {key} must be a number in [{low:g}, {high:g}], "
                               f"not {value!r}")
    return number


def load_calibration(path: str | os.PathLike[str]) -> Calibration:
    """A calibration file as velmor.calibrate writes it. Raises CalibrationError naming the
    file and the field for one that cannot be read, is not JSON or is no calibration: another
    "format" or "version", a parameter that is not a number within its limits, "ci95" that is
    not an object of the three parameters' non-negative half-widths or "details" that is not
    an object."""
    from velmor.config import read_json

    name = os.fspath(path)
    document = read_json(name, CalibrationError)
    if not isinstance(document, dict) or document.get("format") != FILE_FORMAT:
        raise CalibrationError(f"{name}: not an odometry calibration (no \"format\": "
                               f"\"{FILE_FORMAT}\")")
    version = document.get("version")
    if isinstance(version, bool) or version != FILE_VERSION:
        raise CalibrationError(f"{name}: calibration file version {version!r}; "
                               f"this build reads version {FILE_VERSION}")
    values = {key: _parameter(document, key, *LIMITS[key], name) for key in PARAMETERS}
    ci95 = document.get("ci95")
    if ci95 is not None:
        if not isinstance(ci95, dict) or set(ci95) != set(PARAMETERS):
            raise CalibrationError(f"{name}: ci95 must be an object of "
                                   f"{', '.join(PARAMETERS)}, not {ci95!r}")
        ci95 = {key: _parameter(ci95, key, 0.0, math.inf, f"{name}: ci95")
                for key in PARAMETERS}
    details = document.get("details")
    if details is not None and not isinstance(details, dict):
        raise CalibrationError(f"{name}: details must be an object, not {details!r}")
    return Calibration(**values, ci95=ci95, details=details)


def raw_steps(readings: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Each step between consecutive readings (rows x, y, heading) in the frame of its own
    mid heading: (forward m, sideways m, turned rad)."""
    r = np.asarray(readings, dtype=np.float64)
    dx, dy = np.diff(r[:, 0]), np.diff(r[:, 1])
    turned = np.remainder(np.diff(r[:, 2]) + math.pi, 2.0 * math.pi) - math.pi
    mid = r[:-1, 2] + 0.5 * turned
    c, s = np.cos(mid), np.sin(mid)
    return dx * c + dy * s, -dx * s + dy * c, turned


def corrected_path(steps: tuple[np.ndarray, np.ndarray, np.ndarray], values: np.ndarray,
                   start: np.ndarray) -> np.ndarray:
    """The path of raw_steps() corrected by values (distance_scale, turn_scale, curvature) and
    started at start (x, y, heading): (N + 1, 3), heading unwrapped."""
    forward, sideways, turned = steps
    distance_scale, turn_scale, curvature = values
    distance = forward / distance_scale
    drift = sideways / distance_scale
    rotation = (turned - curvature * distance) / turn_scale
    heading = start[2] + np.concatenate(([0.0], np.cumsum(rotation)))
    mid = heading[:-1] + 0.5 * rotation
    c, s = np.cos(mid), np.sin(mid)
    x = start[0] + np.concatenate(([0.0], np.cumsum(distance * c - drift * s)))
    y = start[1] + np.concatenate(([0.0], np.cumsum(distance * s + drift * c)))
    return np.column_stack([x, y, heading])
