"""The command line: python3 -m velmor.sim (or velmor-sim).

    velmor-sim [--map NAME|FILE] [--route FILE] [--seed N] [--duration S]
               [--odometry-error FACTOR] [--scenario NAME] [--estimator] [--realtime]
               [--config FILE] [--out PNG] [--json FILE] [--record MCAP]
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Any, Sequence

from velmor.config import ConfigError

from .errors import SimError
from .run import DEFAULT_DURATION_S, DEFAULT_SEED, SimConfig, localization_config, run
from .scenarios import SCENARIOS, estimator_options
from .tables import DEFAULT_MAP, TABLES_ENV


def format_summary(summary: dict[str, Any]) -> str:
    est, odo = summary["estimate"], summary["odometry"]
    rows = [
        ("position RMSE [cm]", "position_rmse_cm"),
        ("position max [cm]", "position_max_cm"),
        ("final position [cm]", "final_position_cm"),
        ("heading RMSE [deg]", "heading_rmse_deg"),
    ]
    wall = summary["wall"]
    if summary["mode"] == "lockstep":
        mode = f"lock-step, {wall['realtime_ratio']:g}x real time"
    else:
        mode = "real time beside the live service"
    lines = [
        f"map           {Path(summary['map']).name}",
        f"seed          {summary['seed']}",
        f"duration      {summary['duration_s']:.1f} s ({summary['distance_m']:.2f} m driven, "
        f"route {'completed' if summary['route_completed'] else 'not completed'})",
        f"mode          {mode} ({wall['run_s']:.2f} s on the clock)",
        f"ticks         {summary['ticks']} odometry polls by the filter",
        f"observations  {summary['observations']} ({len(summary['resyncs'])} resyncs)",
        f"scenario      {summary['scenario']}, the {summary['filter']} filter",
        "",
        f"{'':22}{'estimate':>10}{'odometry':>10}",
    ]
    lines += [f"{label:22}{est[key]:10.2f}{odo[key]:10.2f}" for label, key in rows]
    if "position_nees" in est:
        lines.append(f"{'position NEES (2 dof)':22}{est['position_nees']:10.2f}")
    return "\n".join(lines)


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="velmor-sim" if Path(sys.argv[0]).name == "velmor-sim" else "python3 -m velmor.sim",
        description="Drive a simulated robot on a table and localise it with the particle "
        f"filter. Tables are looked up by name in ${TABLES_ENV}, then in examples/tables, then "
        "in the package.")
    p.add_argument("--map", default=DEFAULT_MAP,
                   help="table name in the tables folder or an ftmap file (default: %(default)s)")
    p.add_argument("--route", help="JSON route: a list of [x_m, y_m] waypoints or objects "
                   "with x, y, reverse, contact, speed (default: the shipped route)")
    p.add_argument("--seed", type=int, default=DEFAULT_SEED,
                   help="seed of the odometry errors and the filter (default: %(default)s)")
    p.add_argument("--duration", type=float, default=DEFAULT_DURATION_S,
                   help="seconds of simulated time to drive (default: %(default)s)")
    p.add_argument("--odometry-error", type=float, default=1.0, metavar="FACTOR",
                   help="multiplies the odometry's errors: scale 1-2 %%, turn 0.5-1.5 %%, "
                   "drift 0.3-0.7 deg/m, noise (default: %(default)s)")
    p.add_argument("--scenario", choices=list(SCENARIOS), default="nominal",
                   help="a fault to drive through: " + "; ".join(
                       f"{name}: {kind.description}" for name, kind in SCENARIOS.items())
                   + " (default: %(default)s)")
    p.add_argument("--estimator", action="store_true",
                   help="localise with the robust estimator (velmor.estimator's options from "
                   "the simulator's estimator_config.json) instead of the localization service's filter")
    p.add_argument("--realtime", action="store_true",
                   help="run in real time beside the live threaded localization service instead "
                   "of driving the filter in lock step (results then vary from run to run)")
    p.add_argument("--config", metavar="FILE",
                   help="JSON file of LocalizationConfig fields for the filter (as velmor.tune "
                   "writes); fields it leaves out keep the simulator's defaults, and rng_seed "
                   "follows --seed unless the file names it")
    p.add_argument("--out", default="sim.png", help="PNG to write (default: %(default)s)")
    p.add_argument("--record", metavar="MCAP",
                   help="also write a flight recording of the run, with a ground-truth channel, "
                   "for velmor.replay and the robotics viewer (the same run writes the same file)")
    p.add_argument("--json", help="also write the summary as JSON to this file; wall-clock "
                   "figures sit under its \"wall\" key")
    return p


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        localization = (None if args.config is None
                        else localization_config(args.seed, args.config))
    except ConfigError as error:
        print(f"velmor.sim: error: {error}", file=sys.stderr)
        return 2
    try:
        options = estimator_options() if args.estimator else None
        config = SimConfig(map=args.map, route=args.route, seed=args.seed,
                           duration=args.duration, odometry_error=args.odometry_error,
                           realtime=args.realtime, record=args.record,
                           localization=localization, scenario=args.scenario, estimator=options)
        result = run(config)
    except SimError as error:
        print(f"velmor.sim: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    summary = result.summary
    written = []
    try:
        if args.out:
            from .plot import plot

            plot(args.out, result)
            summary["png"] = str(args.out)
            written.append(str(args.out))
        if args.json:
            with open(args.json, "w", encoding="utf-8") as stream:
                json.dump(summary, stream, indent=2)
                stream.write("\n")
            written.append(str(args.json))
    except OSError as error:
        print(f"velmor.sim: error: cannot write {error.filename}: {error.strerror}",
              file=sys.stderr)
        return 1
    print(format_summary(summary))
    if args.record:
        written.insert(0, str(args.record))
    if written:
        print("\nwrote " + " and ".join(written))
    return 0
