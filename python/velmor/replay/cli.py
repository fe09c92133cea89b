"""The command line: python3 -m velmor.replay (or velmor-replay).

    velmor-replay LOG [--set FIELD=VALUE]... [--config FILE] [--plot PNG] [--json FILE]
                      [--limit NAME=VALUE]... [--no-progress]
    velmor-replay LOG --serve PORT [--speed X] [--host ADDRESS]

Exit status: 0 when every input in the file was replayed and every recorded estimate was
reproduced bit for bit, or when a changed configuration (--set, --config) was replayed,
whatever it moved; 1 when a replay with the recorded configuration did not reproduce an
estimate; 2 for bad input: an unreadable, corrupt or unreplayable file, one that asks for more
than the replay's limits, or a bad configuration; 3 when what was replayed was reproduced but
not the whole file could be (a gap, duplicated or reordered inputs, inputs without their
estimate) or there was no estimate to compare.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
import time
from pathlib import Path
from typing import Any, Sequence

import numpy as np

from velmor import _cli
from velmor.config import FIELDS, ConfigError, parse_assignment, read_config_values
from velmor.record import FormatError, LimitError, ReplayError, ReplayLimits, replay

from .report import summarize, truth_free_summary

NAME = "velmor.replay"
# Files with fewer messages than this replay in well under a second: no progress bar.
PROGRESS_MIN_MESSAGES = 200_000

DESCRIPTION = """\
Replay a flight recording: rebuild the filter from the recorded configuration, map and state,
re-apply every recorded odometry reading and observation, and check that every recorded
estimate comes out again bit for bit. If one does not, the first difference is shown.

With --set or --config the same inputs are re-run with another configuration, and the report
says how far the estimates move from the recorded ones (and, where the recording has a
ground-truth channel, as the simulator's have, how far each is from the truth). Such a replay
is OPEN LOOP: the recorded odometry and observations stay exactly as they were, even where
the robot would have driven or sensed differently on the other estimates. It scores tuning on
the same inputs; it does not predict a new run.
"""

EPILOG = f"""\
configuration fields: {", ".join(FIELDS)}.
A recording of the estimator replays with its recorded options: --set and --config change
the fields above only.
limits (--limit): {", ".join(ReplayLimits.names)}.
exit status: 0 every input replayed and every estimate reproduced, or a changed configuration
replayed (its differences were asked for); 1 a replay with the recorded configuration differs;
2 bad input (unreadable, corrupt or unreplayable file, one over a limit, bad configuration);
3 incomplete: what was replayed was reproduced, but not all of the file (a gap, duplicated or
reordered inputs, inputs without their estimate), or there was no estimate to compare.
"""

# Exit status by verdict (ReplayResult.verdict).
EXIT_STATUS = {"identical": 0, "changed": 0, "different": 1, "incomplete": 3,
               "nothing compared": 3}


def _fmt_pose(pose: dict[str, float]) -> str:
    # The filter's values are floats: their shortest float form shows every bit that differs.
    x, y, heading = (np.float32(pose[k]) for k in ("x", "y", "heading"))
    return f"x {x} m, y {y} m, heading {heading} rad"


def _inputs(count: int) -> str:
    return f"{count} input" + ("" if count == 1 else "s")


def format_report(summary: dict[str, Any]) -> str:
    inputs = summary["odometry_inputs"] + summary["observation_inputs"]
    lines = [
        f"recording     {Path(summary['file']).name} (format {summary['format_version']}, "
        f"{summary['duration_s']:.1f} s, {summary['odometry_inputs']} odometry and "
        f"{summary['observation_inputs']} observation inputs)",
    ]
    if summary["truncated_at"] is not None:
        lines.append(f"cut short     the file ends early at byte offset {summary['truncated_at']} "
                     "(its writer was killed): replayed up to its last complete chunk")
    gap = summary["gap"]
    if gap is not None and gap.get("marked", True):
        lines.append(f"gap           {gap['dropped']} events were dropped after input "
                     f"{gap['after_sequence']} (the recorder's buffer was full): replayed up "
                     "to there")
    elif gap is not None:
        lines.append(f"gap           {_inputs(gap['dropped'])} missing after input "
                     f"{gap['after_sequence']}: replayed up to there")
    if summary.get("reordered_inputs"):
        lines.append(f"reordered     {_inputs(summary['reordered_inputs'])} after one with a "
                     f"higher sequence number: replayed up to input {summary['last_sequence']}")
    if summary.get("duplicate_inputs"):
        lines.append(f"duplicated    {_inputs(summary['duplicate_inputs'])} with a sequence "
                     "number already seen: left out")
    if summary.get("inputs_not_replayed"):
        lines.append(f"not replayed  {_inputs(summary['inputs_not_replayed'])} after input "
                     f"{summary['last_sequence']}")
    if summary.get("unverified_inputs"):
        lines.append(f"unverified    {_inputs(summary['unverified_inputs'])} replayed without a "
                     "recorded estimate to compare with")
    changed = summary["changed_fields"]
    if summary["config_replaced"]:
        lines.append("configuration " + ", ".join(
            f"{key} {v['recorded']!r} -> {v['replayed']!r}" for key, v in changed.items())
            + " (open loop)")
    if summary["rejected_observations"]:
        lines.append(f"rejected      {summary['rejected_observations']} observations refused by "
                     "the replayed filter")
    compared, matched = summary["estimates_compared"], summary["estimates_matched"]
    lines.append(f"estimates     {matched} of {compared} reproduced bit for bit"
                 + ("" if inputs == compared else f" ({inputs} inputs replayed)"))
    first = summary["first_difference"]
    if first is not None:
        lines.append(f"first diff    input {first['sequence']} ({first['input']}, "
                     f"{first['log_time_s']:.3f} s into the recording)")
        lines.append(f"  recorded    {_fmt_pose(first['recorded'])}")
        lines.append(f"  replayed    {_fmt_pose(first['replayed'])}")
        d = summary["differences"]
        lines.append(f"difference    position max {d['position_max_cm']:.2f} cm, rms "
                     f"{d['position_rms_cm']:.2f} cm; heading max {d['heading_max_deg']:.2f} deg "
                     "(replayed against recorded)")
    truth = summary["truth"]
    if truth is not None:
        lines.append(f"truth         {truth['samples']} ground-truth samples")
        for name in ("recorded", "replayed"):
            score = truth[name]
            if score is not None:
                lines.append(f"  {name:11} position RMSE {score['position_rmse_cm']:.2f} cm, max "
                             f"{score['position_max_cm']:.2f} cm; heading RMSE "
                             f"{score['heading_rmse_deg']:.2f} deg")
    free = summary.get("truth_free")
    if free is not None:
        lines.append(f"truth-free    {free['recorded']['fixes']} fixes, "
                     f"{free['recorded']['line_readings']} line readings scored")
        for name in ("recorded", "replayed"):
            score = free[name]
            lines.append(f"  {name:11} score {score['score']:.3f}: innovation RMS "
                         f"{score['innovation_rms']:.2f} sigma, line mismatch "
                         f"{100.0 * score['line_mismatch']:.1f} %")
    wall = summary.get("wall")
    if wall is not None:
        lines.append(f"speed         replayed in {wall['replay_s']:.3f} s "
                     f"({wall['realtime_ratio']:g}x real time)")
    lines.append(verdict_line(summary))
    return "\n".join(lines)


def verdict_line(summary: dict[str, Any]) -> str:
    verdict = summary.get("verdict")
    if verdict is None:  # a summary written before verdicts
        verdict = ("identical" if summary["all_matched"] else
                   "changed" if summary["config_replaced"] else "different")
    if verdict == "identical":
        return "IDENTICAL: every recorded estimate was reproduced bit for bit"
    if verdict == "changed":
        return ("CHANGED: the changed configuration moved the estimates, as asked "
                "(see the differences above)")
    if verdict == "different":
        return "DIFFERENT: see the first difference above"
    if verdict == "incomplete" and summary["estimates_compared"] == 0:
        return ("INCOMPLETE: the replay stopped before any estimate could be compared "
                "(see above)")
    if verdict == "incomplete":
        return (f"INCOMPLETE: the {summary['estimates_compared']} estimates compared were "
                "reproduced bit for bit, but not all of the file was replayed and compared "
                "(see above)")
    inputs = summary["odometry_inputs"] + summary["observation_inputs"]
    return (f"NOTHING COMPARED: the recording holds no estimate of the {inputs} inputs "
            "replayed, so nothing was checked")


def parse_limits(assignments: Sequence[str]) -> ReplayLimits:
    """ReplayLimits from NAME=VALUE texts (--limit). Raises ConfigError naming a bad one."""
    limits = ReplayLimits()
    for text in assignments:
        name, sep, value = text.partition("=")
        name = name.strip()
        if not sep or name not in ReplayLimits.names:
            raise ConfigError(f"--limit {text}: expected NAME=VALUE with NAME one of "
                              + ", ".join(ReplayLimits.names))
        try:
            number = float(value)
        except ValueError:
            number = math.nan
        if not math.isfinite(number) or number < 0:
            raise ConfigError(f"--limit {text}: expected a number of 0 or more")
        if name != "max_expansion":
            if number != int(number):
                raise ConfigError(f"--limit {text}: expected a whole number")
            number = int(number)
        setattr(limits, name, number)
    return limits


def parser() -> argparse.ArgumentParser:
    p = _cli.Parser(NAME, prog="python3 -m velmor.replay", description=DESCRIPTION,
                                epilog=EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("log", metavar="LOG", help="the recording (.mcap) to replay")
    p.add_argument("--set", dest="assignments", action="append", default=[],
                   metavar="FIELD=VALUE",
                   help="replay with this configuration field changed (repeatable; applied "
                   "after --config), for instance --set particle_count=256")
    p.add_argument("--config", metavar="FILE",
                   help="replay with the fields of this JSON object of LocalizationConfig "
                   "fields; fields it leaves out keep their recorded values")
    p.add_argument("--plot", metavar="PNG", help="write a picture of the recorded and replayed "
                   "estimates (and the truth, if recorded) to this file")
    p.add_argument("--json", metavar="FILE", help="also write the report as JSON to this file; "
                   "wall-clock figures sit under its \"wall\" key")
    p.add_argument("--score", choices=("truth", "truth-free"), default="truth",
                   help="truth-free also scores the recorded and replayed estimates without "
                   "ground truth: the RMS innovation at the recording's fixes, in sigmas, and "
                   "the share of line readings they cannot explain (velmor.innovations); "
                   "truth scores against the ground-truth channel only, where there is one "
                   "(default: %(default)s)")
    p.add_argument("--limit", dest="limits", action="append", default=[], metavar="NAME=VALUE",
                   help="raise (or lower) one of the limits on what a recording may ask of "
                   "this machine, for instance --limit max_particles=500000 (repeatable; see "
                   "the list below and the recording guide)")
    p.add_argument("--no-progress", action="store_true",
                   help="no progress bar, even on a long recording")
    p.add_argument("--serve", type=int, metavar="PORT",
                   help="instead of replaying, play the recording's viewer channels live on this "
                   "port (0: any free one) until interrupted: the page at the printed address "
                   "shows it with a timeline, the robotics viewer connects to ws://ADDRESS:PORT")
    p.add_argument("--speed", type=float, default=1.0, metavar="X",
                   help="with --serve: play at X times real time (default: %(default)s)")
    p.add_argument("--host", default="127.0.0.1",
                   help="the address --serve listens on (default: %(default)s, this machine only)")
    return p


def _serve(args: argparse.Namespace) -> int:
    from velmor import live

    _cli.interrupt_on_signals()

    try:
        server = live.serve_recording(args.log, args.serve, args.host, speed=args.speed)
    except (OSError, ValueError) as error:
        return _error(str(error))
    with server:
        print(f"serving {args.log} at {server.url} (the robotics viewer: "
              f"ws://{args.host}:{server.port}); Ctrl-C stops", flush=True)
        if server.left_out:
            print(f"{NAME}: left out {server.left_out} recorded message"
                  f"{'' if server.left_out == 1 else 's'} that cannot be drawn (the first: "
                  f"{server.left_out_reason})", file=sys.stderr, flush=True)
        try:
            while not server.finished:
                time.sleep(0.1)
            print("played to the end; the page's timeline still shows it", flush=True)
            while True:
                time.sleep(1.0)
        except KeyboardInterrupt:
            pass
    return 0


def _refuse_estimator_option(assignment: str) -> None:
    """An option of the estimator is not a configuration field: say what a replay can change
    instead of only that the name is unknown."""
    key = assignment.partition("=")[0].strip()
    if key in FIELDS:
        return
    from velmor.estimator import EstimatorOptions

    options = EstimatorOptions()
    if key.startswith("_") or not hasattr(options, key) or callable(getattr(options, key)):
        return
    raise ConfigError(
        f"{key}: an option of the estimator, which a replay keeps as recorded: --set and "
        f"--config change LocalizationConfig fields only ({', '.join(FIELDS)}); try estimator "
        "options on simulated runs with velmor.sim --estimator-config FILE or velmor.tune "
        "--estimator")


def _error(message: str) -> int:
    return _cli.fail(NAME, message)


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    if args.serve is not None:
        return _serve(args)
    try:
        overrides: dict[str, Any] = {}
        for text in args.assignments:
            _refuse_estimator_option(text)
            key, value = parse_assignment(text)
            overrides[key] = value
        # Fields neither --config nor --set name keep their recorded values; --set wins.
        if args.config is not None:
            overrides = {**read_config_values(args.config), **overrides}
        limits = parse_limits(args.limits)
    except ConfigError as error:
        return _error(str(error))
    if args.plot:
        from velmor.plotting import check_image_path

        try:
            args.plot = str(check_image_path(args.plot))
        except ValueError as error:
            return _error(f"--plot {error}")
    for option, path in (("--plot", args.plot), ("--json", args.json)):
        problem = _cli.output_problem(path) if path else None
        if problem:
            return _error(f"{option}: {problem}")

    bar = None if args.no_progress or not sys.stderr.isatty() else _make_bar()

    def progress(done: int, total: int) -> None:
        if bar is not None and total >= PROGRESS_MIN_MESSAGES:
            bar.total = total
            bar.n = done
            bar.refresh()

    try:
        started = time.perf_counter()
        result = replay(args.log, overrides=overrides, limits=limits,
                        progress=progress if bar is not None else None)
        elapsed = time.perf_counter() - started
    except ConfigError as error:
        return _error(str(error))
    except LimitError as error:
        return _error(f"{args.log}: {error}; if the file is trusted, raise the limit with "
                      f"--limit {error.limit}=N")
    except FormatError as error:
        return _error(f"{args.log}: corrupt recording at byte offset {error.offset}: {error}")
    except ReplayError as error:
        return _error(f"{args.log}: cannot replay: {error}")
    except OSError as error:
        return _error(str(error))
    except KeyboardInterrupt:
        return 130
    finally:
        if bar is not None:
            bar.close()

    summary = summarize(result, args.log, elapsed)
    if args.score == "truth-free":
        from velmor.flightlog import FlightLogError

        try:
            summary["truth_free"] = truth_free_summary(result, args.log)
        except FlightLogError as error:
            return _error(str(error))
    written = []
    try:
        if args.plot:
            from .plot import plot

            plot(args.plot, result, summary)
            written.append(str(args.plot))
        if args.json:
            Path(args.json).parent.mkdir(parents=True, exist_ok=True)
            with open(args.json, "w", encoding="utf-8") as stream:
                json.dump(_json_safe(summary), stream, indent=2)
                stream.write("\n")
            written.append(str(args.json))
    except OSError as error:
        return _error(f"cannot write {error.filename}: {error.strerror}")
    print(format_report(summary))
    if written:
        print("\nwrote " + " and ".join(written))
    # A changed configuration is expected to move the estimates: only a replay that should
    # have been bit for bit fails on a difference.
    return EXIT_STATUS[result.verdict]


def _make_bar() -> Any:
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=0, unit=" msg", unit_scale=True, desc="replaying", leave=False,
                file=sys.stderr)


def _json_safe(value: Any) -> Any:
    """JSON has no NaN or infinities: they become the strings "nan", "inf", "-inf"."""
    if isinstance(value, float) and not math.isfinite(value):
        return "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf")
    if isinstance(value, dict):
        return {k: _json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_safe(v) for v in value]
    return value
