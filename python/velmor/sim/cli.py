"""The command line: python3 -m velmor.sim (or velmor-sim, or scripts/velmor sim).

    velmor-sim [--map NAME|FILE] [--route FILE] [--seed N] [--duration S]
               [--odometry-error FACTOR] [--scenario NAME] [--estimator | --compare]
               [--realtime] [--config FILE] [--out PNG] [--json FILE] [--record MCAP]
               [--serve PORT [--host ADDRESS]]
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import sys
from pathlib import Path
from typing import Any, Sequence

from velmor import _cli
from velmor.config import ConfigError, load_estimator_options

from .errors import SimError
from .families import FAMILIES
from .run import DEFAULT_DURATION_S, DEFAULT_SEED, SimConfig, check, run
from .scenarios import SCENARIOS
from .tables import DEFAULT_MAP, TABLES_ENV

NAME = "velmor.sim"


# What each column of the table is, printed under it.
COLUMNS = {
    "filter": "the localization service's filter (velmor.localization)",
    "estimator": "the robust estimator (velmor.estimator) with the recommended options",
    "odometry": "dead reckoning, the wheels' odometry alone",
}
HEADING_NOTE = (
    "heading: the localization service's filter turns every particle by the odometry's own\n"
    "  turn, plus noise, and line readings barely tell its headings apart; only a snap with a\n"
    "  heading sigma (the start zone, a wall contact) resets it. Its heading error follows\n"
    "  dead reckoning's drift since the last snap and can come out a little worse over a run.\n"
    "  The estimator moves each particle in its own frame: a wrong heading drives it off the\n"
    "  lines, so line crossings correct the heading too.")

_ROWS = [
    ("position RMSE [cm]", "position_rmse_cm"),
    ("position max [cm]", "position_max_cm"),
    ("final position [cm]", "final_position_cm"),
    ("heading RMSE [deg]", "heading_rmse_deg"),
]


def format_summary(summary: dict[str, Any]) -> str:
    est, odo = summary["estimate"], summary["odometry"]
    other = summary.get("estimator_run")
    wall = summary["wall"]
    if summary["mode"] == "lockstep":
        mode = f"lock-step, {wall['realtime_ratio']:g}x real time"
    else:
        mode = "real time beside the live service"
    if other is None:
        filters = f"the {summary['filter']} filter"
        config = f"config        {summary['config_source']}"
    else:
        filters = "the localization service's filter and the estimator, on the same world"
        config = (f"config        {summary['config_source']}\n"
                  f"options       the estimator's: {other['options_source']}")
    lines = [
        f"map           {Path(summary['map']).name}",
        f"seed          {summary['seed']}",
        f"duration      {summary['duration_s']:.1f} s ({summary['distance_m']:.2f} m driven, "
        + (f"route completed after {summary['route_completed_s']:g} s, then standing)"
           if summary["route_completed"] else "route not completed)"),
        f"mode          {mode} ({wall['run_s']:.2f} s on the clock)",
        config,
        f"ticks         {summary['ticks']} odometry polls by the filter",
        f"observations  {summary['observations']} ({len(summary['resyncs'])} resyncs)",
        f"scenario      {summary['scenario']}, {filters}",
        "",
    ]
    if other is None:
        columns = [("estimate", est), ("odometry", odo)]
    else:
        columns = [("filter", est), ("estimator", other["estimate"]), ("odometry", odo)]
    lines.append(f"{'':22}" + "".join(f"{name:>10}" for name, _ in columns))
    lines += [f"{label:22}" + "".join(f"{values[key]:10.2f}" for _, values in columns)
              for label, key in _ROWS]
    nees = [values.get("position_nees") for _, values in columns[:-1]]
    if any(v is not None for v in nees):
        lines.append(f"{'position NEES (2 dof)':22}" + "".join(
            f"{v:10.2f}" if v is not None else f"{'-':>10}" for v in nees))
    if other is not None:
        lines.append("")
        lines += [f"{name:10}  {COLUMNS[name]}" for name, _ in columns]
    if summary["filter"] == "localization" and est["heading_rmse_deg"] > odo["heading_rmse_deg"]:
        lines += ["", HEADING_NOTE]
    return "\n".join(lines)


def parser() -> argparse.ArgumentParser:
    script = Path(sys.argv[0]).name == "velmor-sim"
    p = _cli.Parser(
        NAME, prog="velmor-sim" if script else "python3 -m velmor.sim",
        description="Drive a simulated robot on a table and localise it with the particle "
        f"filter. Tables are looked up by name in ${TABLES_ENV}, then in examples/tables, then "
        "in the package.")
    p.add_argument("--map", default=DEFAULT_MAP,
                   help="table name in the tables folder or an ftmap file (default: %(default)s)")
    p.add_argument("--route", help="JSON route: a list of [x_m, y_m] waypoints or objects "
                   "with x, y, reverse, contact, speed (default: the shipped route)")
    p.add_argument("--seed", type=_cli.seed_argument, default=DEFAULT_SEED,
                   help=f"seed of the odometry errors and the filter, 0 to {_cli.SEED_MAX} "
                   "(default: %(default)s)")
    p.add_argument("--duration", type=float, default=DEFAULT_DURATION_S,
                   help="seconds of simulated time to drive (default: %(default)s)")
    p.add_argument("--odometry-error", type=float, default=1.0, metavar="FACTOR",
                   help="multiplies the odometry's errors: scale 1-2 %%, turn 0.5-1.5 %%, "
                   "drift 0.3-0.7 deg/m, noise (default: %(default)s)")
    p.add_argument("--odometry-errors", type=_error_overrides, metavar="FIELD=VALUE,...",
                   help="set the wheel odometry's errors instead of drawing them (over the "
                   "scenario's), e.g. distance_scale=1.01,turn_scale=0.99,curvature=0.05 "
                   "(measured / true; curvature in rad per metre driven); "
                   "distance_scale=1,turn_scale=1,curvature=0 is a perfectly calibrated robot "
                   "with the same noise")
    p.add_argument("--calibration", metavar="FILE",
                   help="an odometry calibration (JSON, as velmor.calibrate writes): the filter "
                   "reads the wheels through velmor.hal.CalibratedOdometry")
    p.add_argument("--scenario", choices=list(SCENARIOS), default="nominal",
                   help="a fault to drive through: " + "; ".join(
                       f"{name}: {kind.description}".replace("%", "%%")
                       for name, kind in SCENARIOS.items())
                   + " (default: %(default)s)")
    p.add_argument("--family", choices=list(FAMILIES),
                   help="a world family: the table, route, sensors, wheels and the faults' "
                   "sizes drawn from it by --seed (velmor.sim.families; default: the shipped "
                   "world, or --map and --route)")
    p.add_argument("--estimator", action="store_true",
                   help="localise with the robust estimator (velmor.estimator's recommended "
                   "options, EstimatorOptions()) instead of the localization service's filter")
    p.add_argument("--estimator-config", metavar="FILE",
                   help="the estimator's options from FILE (an \"options\" object, as "
                   "velmor.tune --estimator writes; fields it leaves out keep their "
                   "recommended values) instead; implies --estimator unless "
                   "--compare is given")
    p.add_argument("--compare", action="store_true",
                   help="drive the same world twice, localised by the localization service's "
                   "filter and by the estimator with the recommended options, and show both in "
                   "one table and one picture (lock step only; --record records the filter's "
                   "run)")
    p.add_argument("--realtime", action="store_true",
                   help="run in real time beside the live threaded localization service instead "
                   "of driving the filter in lock step (results then vary from run to run; the "
                   "live service hands out no particles, so the picture has no clouds)")
    p.add_argument("--config", metavar="FILE",
                   help="JSON file of LocalizationConfig fields for the filter (as velmor.tune "
                   "writes); fields it leaves out keep the simulator's defaults, and rng_seed "
                   "follows --seed unless the file names it")
    p.add_argument("--out", default="sim.png",
                   help="picture to write, PNG unless the name's suffix asks for another format "
                   "(.svg, .pdf, ...); a name without a suffix gets .png; \"\" for none "
                   "(default: %(default)s)")
    p.add_argument("--record", metavar="MCAP",
                   help="also write a flight recording of the run, with a ground-truth channel, "
                   "for velmor.replay and the robotics viewer (the same run writes the same file)")
    p.add_argument("--json", help="also write the summary as JSON to this file; wall-clock "
                   "figures sit under its \"wall\" key")
    p.add_argument("--serve", type=int, metavar="PORT",
                   help="show the run live on this port (0: any free one) while it runs in lock "
                   "step paced to real time: open the printed address in a browser, or connect "
                   "the robotics viewer to ws://ADDRESS:PORT (see velmor.live)")
    p.add_argument("--host", default="127.0.0.1",
                   help="the address --serve listens on (default: %(default)s, this machine only)")
    return p


def _error_overrides(text: str) -> dict[str, float]:
    values: dict[str, float] = {}
    for part in text.split(","):
        key, sep, value = part.partition("=")
        try:
            values[key.strip()] = float(value)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{part!r}: expected FIELD=NUMBER") from None
        if not sep:
            raise argparse.ArgumentTypeError(f"{part!r}: expected FIELD=NUMBER")
    return values


def _outputs(args: argparse.Namespace) -> str | None:
    """Resolves --out and checks every file the run will write; the problem, or None."""
    if args.out:
        from velmor.plotting import check_image_path

        try:
            args.out = str(check_image_path(args.out))
        except ValueError as error:
            return f"--out {error}"
    for option, path in (("--out", args.out), ("--json", args.json), ("--record", args.record)):
        problem = _cli.output_problem(path) if path else None
        if problem:
            return f"{option}: {problem}"
    written = [p for p in (args.out, args.json, args.record) if p]
    if len(set(map(os.path.abspath, written))) < len(written):
        return "--out, --json and --record must name different files"
    return None


def _serve(port: int, host: str) -> Any:
    from velmor import live

    _cli.interrupt_on_signals()

    try:
        server = live.serve(None, port, host)
    except ValueError as error:
        raise SimError(f"--serve: {error}") from None
    except OSError as error:
        raise SimError(f"--serve: {error}") from None
    print(f"serving the run live at {server.url} (the robotics viewer: ws://{host}:{server.port})",
          flush=True)
    return server


def _compare(config: SimConfig, options: Any, first: Any, options_file: str | None) -> Any:
    """The same world driven again, localised by the estimator; its summary goes under the
    first run's "estimator_run"."""
    import numpy as np

    other = run(dataclasses.replace(config, estimator=options, record=None, live=None))
    if not (np.array_equal(first.true_path, other.true_path)
            and np.array_equal(first.odometry_path, other.odometry_path)):
        raise SimError("the two runs of --compare drove different worlds: the simulator let "
                       "the filter change the robot's path")
    other.summary["options_source"] = (
        options_file if options_file else
        "EstimatorOptions() (the library's recommended)")
    first.summary["estimator_run"] = {key: other.summary[key] for key in (
        "filter", "options_source", "observations", "estimate", "detections",
        "particle_count", "wall")}
    return other


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    problem = _outputs(args)
    if problem:
        return _cli.fail(NAME, problem)
    if args.compare and (args.realtime or args.serve is not None):
        return _cli.fail(NAME, "--compare drives both filters in lock step: leave out "
                         + ("--realtime" if args.realtime else "--serve"))
    try:
        # With --compare the first run is always the localization service's filter.
        wanted = args.estimator or args.estimator_config or args.compare
        options = load_estimator_options(args.estimator_config) if wanted else None
        compared, options = (options, None) if args.compare else (None, options)
        calibration = None
        if args.calibration:
            from velmor.calibrate import CalibrationError, load_calibration

            try:
                calibration = load_calibration(args.calibration).to_hal()
            except CalibrationError as error:
                raise SimError(str(error)) from None
        # A family draws its own table: the default map is no choice of the user's.
        chosen_map = None if args.family and args.map == DEFAULT_MAP else args.map
        config = SimConfig(map=chosen_map, route=args.route, seed=args.seed, family=args.family,
                           duration=args.duration, odometry_error=args.odometry_error,
                           realtime=args.realtime, record=args.record, config_file=args.config,
                           scenario=args.scenario, estimator=options,
                           odometry_errors=args.odometry_errors, calibration=calibration)
        check(config)
        if args.record:
            Path(args.record).parent.mkdir(parents=True, exist_ok=True)
        if args.serve is not None:
            config.live = _serve(args.serve, args.host)
        try:
            result = run(config)
        finally:
            if config.live is not None:
                config.live.stop()
        other = (_compare(config, compared, result, args.estimator_config)
                 if compared is not None else None)
    except (SimError, ConfigError) as error:
        return _cli.fail(NAME, str(error))
    except OSError as error:
        return _cli.fail(NAME, f"cannot write {error.filename}: {error.strerror}")
    except KeyboardInterrupt:
        return 130
    summary = result.summary
    written = [str(args.record)] if args.record else []
    try:
        if args.out:
            from .plot import plot

            plot(args.out, result, other)
            summary["png"] = str(args.out)
            written.append(str(args.out))
        if args.json:
            path = Path(args.json)
            path.parent.mkdir(parents=True, exist_ok=True)
            with open(path, "w", encoding="utf-8") as stream:
                json.dump(summary, stream, indent=2)
                stream.write("\n")
            written.append(str(args.json))
    except OSError as error:
        return _cli.fail(NAME, f"cannot write {error.filename}: {error.strerror}", 1)
    print(format_summary(summary))
    if written:
        print("\nwrote " + " and ".join(written))
    return 0
