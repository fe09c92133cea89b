"""Calibration of a wheel odometry from recordings: its distance scale, turn scale and
curvature (unequal wheels), estimated against the absolute fixes a robot met (start-zone
snaps, wall contacts, camera fixes), with confidence intervals.

    python3 -m velmor.calibrate LOG... [--out calibration.json] [--plot PNG]

The file it writes is read by velmor.hal.CalibratedOdometry (through to_hal()), which a robot
wraps around its odometry, and by velmor.sim --calibration.

Files: model (the error model, the corrected path, the calibration file), fit (the least
squares), plot (the picture), cli (the command line).
"""

from .fit import fit
from .gyro import GyroScale, fit_gyro_scale
from .model import Calibration, CalibrationError, corrected_path, load_calibration, raw_steps

__all__ = ["Calibration", "CalibrationError", "GyroScale", "calibrate", "corrected_path", "fit",
           "fit_gyro_scale", "calibrate_gyro",
           "load_calibration", "raw_steps"]


def calibrate(paths: list[str]) -> Calibration:
    """The calibration fitted to the recordings at paths. Raises CalibrationError (a
    ValueError) for recordings that cannot determine it, velmor.flightlog.FlightLogError for a
    file that is no readable recording and OSError for an unreadable one."""
    from velmor.flightlog import read_flight

    return fit([read_flight(p) for p in paths])


def calibrate_gyro(paths: list[str]) -> GyroScale:
    """The gyro's scale fitted to the recordings at paths (fit_gyro_scale); raises as
    calibrate() does."""
    from velmor.flightlog import read_flight

    return fit_gyro_scale([read_flight(p) for p in paths])
