"""The command line: python3 -m velmor.calibrate (or velmor-calibrate).

    velmor-calibrate LOG... [--out FILE] [--refine FILE] [--plot PNG] [--json FILE]
    velmor-calibrate LOG... --gyro [--json FILE]
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import math
import sys
from pathlib import Path
from typing import Any, Sequence

from velmor import _cli

from .model import Calibration, CalibrationError, load_calibration

NAME = "velmor.calibrate"
# Two minutes of it make a calibration drive in the simulator: the default route over and
# over, with a start-zone snap and wall contacts along both axes.
DRIVE_ROUTE = str(Path(__file__).with_name("drive_route.json"))

DESCRIPTION = f"""\
Estimate a wheel odometry's systematic errors from flight recordings: its distance scale
(measured / true distance), turn scale (measured / true rotation) and curvature (rad of
spurious turn per metre driven, from unequal wheels), with 95 % confidence intervals.

The odometry path, corrected by a candidate calibration, is fitted by nonlinear least squares
to the recordings' absolute fixes (start-zone snaps, wall contacts, camera fixes), each on the
axes it fixes and in its own sigmas; every recording also gets its own starting pose. Fixes
far off the fitted path are left out (and counted). Recordings need two fixes or more, with
driving, straight runs and turns, between them: two minutes past several walls is plenty.

In the simulator, a calibration drive is
  python3 -m velmor.sim --route {DRIVE_ROUTE} --duration 120 --record drive.mcap

The file written (--out) is read by velmor.calibrate.load_calibration, whose to_hal() gives the
velmor.hal.OdometryCalibration that velmor.hal.CalibratedOdometry applies, and by
velmor.sim --calibration. For recordings made through a calibration already, --refine FILE
composes the new estimate with it.

With --gyro, the recordings' gyro channel (an odometry with a gyro beside its wheels) gives
the gyro's scale instead: the calibrated gyro's turns against the true ones (the ground truth
of a simulated recording, else the heading fixes), as a factor on the GyroCalibration.scale
the recordings ran with. Nothing is written but --json.
"""

EPILOG = "exit status: 0 calibrated; 2 bad input (unreadable recording, another format " \
         "version, too few fixes, a calibration the fixes cannot determine)."


def format_report(calibration: Calibration) -> str:
    d = calibration.details or {}
    ci = calibration.ci95 or {}
    lines = [f"recordings    {len(d.get('recordings', []))}: "
             f"{sum(d.get('seconds', [0.0])):.1f} s, {sum(d.get('distance_m', [0.0])):.2f} m "
             f"driven",
             f"fixes         {d.get('fixes', 0)} ({d.get('fixed_axes', 0)} fixed axes used, "
             f"{d.get('outlying_axes_left_out', 0)} left out as outliers); residual RMS "
             f"{d.get('residual_rms_sigmas', math.nan):.2f} sigma",
             f"distance      scale {calibration.distance_scale:.5f} +- "
             f"{ci.get('distance_scale', math.nan):.5f} (95 %)",
             f"turn          scale {calibration.turn_scale:.5f} +- "
             f"{ci.get('turn_scale', math.nan):.5f}",
             f"curvature     {calibration.curvature:+.5f} +- {ci.get('curvature', math.nan):.5f} "
             "rad/m"]
    if "refines" in d:
        lines.append("refines       " + ", ".join(f"{k} {v:.5f}" for k, v in
                                                    d["refines"].items()))
    return "\n".join(lines)


def parser() -> argparse.ArgumentParser:
    p = _cli.Parser(NAME, prog="python3 -m velmor.calibrate", description=DESCRIPTION,
                    epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("logs", nargs="+", metavar="LOG", help="recordings (.mcap) with fixes")
    p.add_argument("--out", default="calibration.json", metavar="FILE",
                   help="the calibration file to write (default: %(default)s)")
    p.add_argument("--refine", metavar="FILE",
                   help="the calibration the recordings were made through: the result is the "
                   "two composed")
    p.add_argument("--plot", metavar="PNG",
                   help="a picture of the odometry path before and after calibration against "
                   "the fixes (of the first recording)")
    p.add_argument("--json", metavar="FILE", help="also write the report as JSON")
    p.add_argument("--gyro", action="store_true",
                   help="fit the gyro's scale from the recordings' gyro channel instead of the "
                   "wheels' errors")
    return p


def format_gyro_report(scale: Any) -> str:
    return "\n".join([
        f"gyro          scale {scale.scale:.5f} +- {1.96 * scale.sigma:.5f} (95 %): multiply "
        "the GyroCalibration.scale the recordings ran with by it",
        f"fitted        {scale.windows} intervals between reference headings ({scale.reference}),"
        f" {math.degrees(scale.turned_rad):.0f} deg turned"])


def gyro_main(args: argparse.Namespace) -> int:
    from velmor.flightlog import FlightLogError, read_flight

    from .gyro import fit_gyro_scale

    if args.refine or args.plot:
        return _cli.fail(NAME, "--gyro fits the gyro's scale alone: no --refine or --plot")
    try:
        scale = fit_gyro_scale([read_flight(path) for path in args.logs])
    except (CalibrationError, FlightLogError) as error:
        return _cli.fail(NAME, str(error))
    except OSError as error:
        if error.filename is None:
            return _cli.fail(NAME, str(error))
        return _cli.fail(NAME, f"cannot read {error.filename}: {error.strerror}")
    except KeyboardInterrupt:
        return 130
    print(format_gyro_report(scale))
    if args.json:
        try:
            Path(args.json).parent.mkdir(parents=True, exist_ok=True)
            Path(args.json).write_text(json.dumps({"gyro": dataclasses.asdict(scale)}, indent=2)
                                       + "\n", encoding="utf-8")
        except OSError as error:
            return _cli.fail(NAME, f"cannot write {error.filename}: {error.strerror}", 1)
        print(f"\nwrote {args.json}")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    if args.plot:
        from velmor.plotting import check_image_path

        try:
            args.plot = str(check_image_path(args.plot))
        except ValueError as error:
            return _cli.fail(NAME, f"--plot {error}")
    for option, path in (("--out", args.out), ("--plot", args.plot), ("--json", args.json)):
        problem = _cli.output_problem(path) if path else None
        if problem:
            return _cli.fail(NAME, f"{option}: {problem}")
    if args.gyro:
        return gyro_main(args)
    from velmor.flightlog import FlightLogError, read_flight

    from .fit import fit

    try:
        base = load_calibration(args.refine) if args.refine else Calibration()
        flights = [read_flight(path) for path in args.logs]
        step = fit(flights)
    except (CalibrationError, FlightLogError) as error:
        return _cli.fail(NAME, str(error))
    except OSError as error:
        if error.filename is None:
            return _cli.fail(NAME, str(error))
        return _cli.fail(NAME, f"cannot read {error.filename}: {error.strerror}")
    except KeyboardInterrupt:
        return 130
    calibration = base.then(step)
    written = []
    try:
        Path(args.out).parent.mkdir(parents=True, exist_ok=True)
        calibration.save(args.out)
        written.append(args.out)
        if args.plot:
            from .plot import plot

            plot(args.plot, flights[0], step, base)
            written.append(args.plot)
        if args.json:
            report: dict[str, Any] = {"calibration": calibration.to_json(),
                                      "refinement": step.to_json() if args.refine else None}
            Path(args.json).parent.mkdir(parents=True, exist_ok=True)
            Path(args.json).write_text(json.dumps(report, indent=2) + "\n", encoding="utf-8")
            written.append(args.json)
    except OSError as error:
        return _cli.fail(NAME, f"cannot write {error.filename}: {error.strerror}", 1)
    print(format_report(calibration))
    print("\nwrote " + " and ".join(written))
    return 0
