"""The command line: python3 -m velmor.tune (or velmor-tune).

    velmor-tune [--seeds LIST] [--held-out-seeds LIST] [--duration S] [--log FILE]...
                [--held-out-log FILE]... [--trials N] [--seed N] [--heading-weight W]
                [--bound FIELD=LOW:HIGH]... [--start FILE] [--workers N]
                [--scheduler ADDRESS] [--score truth|truth-free] [--out DIR]
"""

from __future__ import annotations

import argparse
import math
import os
import shlex
import sys
import time
from pathlib import Path
from typing import Any, Sequence

from velmor import _cli
from velmor.config import ConfigError, config_from_dict, config_to_dict, load_config

from . import report
from .search import (Evaluator, Interrupted, SearchResult, TrialError, default_population,
                     search)
from .sources import DEFAULT_HEADING_WEIGHT, Case, LogCase, SimCase, check_log, run_case
from .space import (DEFAULT_PARAMETERS, ESTIMATOR_GROUPS, SEARCHED, Encoding, make_space,
                    parse_bound)

DEFAULT_SEEDS = "1-5"
DEFAULT_HELD_OUT_SEEDS = "11-20"
DEFAULT_DURATION_S = 20.0
DEFAULT_TRIALS = 200
NAME = "velmor.tune"


def parse_seeds(text: str) -> list[int]:
    """"1-5,8,11-20" as a list of seeds; "" or "none" for none."""
    text = text.strip()
    if text.lower() in ("", "none"):
        return []
    seeds: list[int] = []
    for part in text.split(","):
        low, sep, high = part.strip().partition("-")
        try:
            first, last = int(low), int(high) if sep else int(low)
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"{part!r}: expected seeds such as 1-5,8 (non-negative integers)") from None
        if first < 0 or last < first:
            raise argparse.ArgumentTypeError(f"{part!r}: expected a rising range of seeds")
        if last > _cli.SEED_MAX:
            raise argparse.ArgumentTypeError(f"{part!r}: seeds must lie in [0, {_cli.SEED_MAX}]")
        seeds += [s for s in range(first, last + 1) if s not in seeds]
    return seeds


def _bounds_help(parameters: Sequence[Any] = DEFAULT_PARAMETERS, indent: int = 2) -> str:
    return "".join(f"\n{' ' * indent}{p.name:{36 - indent}}{p.low:g}:{p.high:g}"
                   f"{' (log scale)' if p.log else ''}" for p in parameters)


def _groups_help() -> str:
    return "".join(f"\n  {group}:{_bounds_help(ps, indent=4)}"
                   for group, ps in ESTIMATOR_GROUPS.items())


def parser() -> argparse.ArgumentParser:
    p = _cli.Parser(
        NAME, prog="python3 -m velmor.tune",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=f"""\
Search the particle filter's configuration (LocalizationConfig) for the lowest error against
the ground truth, on lock-step simulations (closed loop, exact for a seed) and on recorded
logs with a ground-truth channel (replayed open loop with each candidate configuration).
With --score truth-free, recordings need no ground truth: each is scored on its own fixes
and line readings (see velmor.innovations), and the truth errors are shown where there are.

Objective, minimised on the tuning cases:
  mean over the cases of (position RMSE in cm + W x heading RMSE in deg), W = --heading-weight
of the estimate against the ground truth over the whole run.

The search is scipy's differential evolution (seeded: the same arguments give the same
trials), its runs spread over --workers processes. The starting configuration and the best
ones are then scored on the held-out seeds and logs too, so that overfitting shows.

Searched fields and their default bounds (narrow them with --bound):{_bounds_help()}

With --estimator the robust estimator (velmor.estimator) runs instead, starting from the
library's recommended options (EstimatorOptions(); --start FILE for others), and the search
covers the groups of its options that --search names
(default: noise):{_groups_help()}
--scenario runs every simulated case through one of the simulator's fault scenarios.

Writes to --out: table.txt (the table printed), trials.csv (every trial), report.json
(everything, per case), config.json (the recommended configuration, for --config of
velmor.sim and velmor.replay and velmor.config.load_config; with --estimator the
recommended options as a file for --estimator-config of velmor.sim and the benches) and
tune.png; with
--score truth-free also innovations.png (a recording's innovations and line mismatches over
time, with the starting and the recommended configuration).
Exit status 0 on success, 2 for bad input.""")
    sources = p.add_argument_group("cases")
    sources.add_argument("--seeds", type=parse_seeds, default=None, metavar="LIST",
                         help=f"simulator seeds to tune on, e.g. 1-5,8 (default {DEFAULT_SEEDS}; "
                         "none when logs are given)")
    sources.add_argument("--held-out-seeds", type=parse_seeds, default=None, metavar="LIST",
                         help=f"simulator seeds only scored, never tuned on (default "
                         f"{DEFAULT_HELD_OUT_SEEDS}; none when logs are given)")
    sources.add_argument("--duration", type=float, default=DEFAULT_DURATION_S, metavar="S",
                         help="seconds of simulated time per run (default: %(default)s)")
    sources.add_argument("--map", help="the simulator's table (default: the simulator's)")
    sources.add_argument("--route", help="the simulator's route (default: the shipped route)")
    sources.add_argument("--odometry-error", type=float, default=1.0, metavar="FACTOR",
                         help="the simulator's odometry error factor (default: %(default)s)")
    sources.add_argument("--scenario", action="append", default=[], metavar="NAME",
                         help="a fault scenario of the simulator (see python3 -m velmor.sim "
                         "--help); repeated, every seed runs each of them (default: nominal)")
    sources.add_argument("--family", action="append", default=[], metavar="NAME",
                         help="a world family of the simulator (velmor.sim.families) to tune "
                         "on; repeated, every seed runs in each (default: shipped-route). "
                         "Held-out families are refused here: give them as --held-out-family")
    sources.add_argument("--held-out-family", action="append", default=[], metavar="NAME",
                         help="a world family only scored, on the held-out seeds (repeatable)")
    sources.add_argument("--estimator", action="store_true",
                         help="tune the robust estimator's options instead of LocalizationConfig "
                         "(simulated cases only)")
    sources.add_argument("--log", action="append", default=[], metavar="FILE",
                         help="a recording with ground truth to tune on (repeatable)")
    sources.add_argument("--held-out-log", action="append", default=[], metavar="FILE",
                         help="a recording with ground truth only scored (repeatable)")
    sources.add_argument("--score", choices=("truth", "truth-free"), default="truth",
                         help="how recordings are scored: against their ground-truth channel, "
                         "or truth-free, on their own fixes (RMS innovation in sigmas) and line "
                         "readings (mismatched share), which needs no truth channel (default: "
                         "%(default)s)")
    s = p.add_argument_group("search")
    s.add_argument("--trials", type=int, default=DEFAULT_TRIALS,
                   help="configurations to try, the starting one included (default: "
                   "%(default)s)")
    s.add_argument("--population", type=int, metavar="N",
                   help="members of the evolving population (default: 4 per searched field, "
                   "at most a quarter of the trials, at least 5)")
    s.add_argument("--seed", type=_cli.seed_argument, default=1,
                   help="seed of the search (default: %(default)s)")
    s.add_argument("--heading-weight", type=float, default=DEFAULT_HEADING_WEIGHT, metavar="W",
                   help="cm of position RMSE one degree of heading RMSE is worth (default: "
                   "%(default)s)")
    s.add_argument("--bound", action="append", default=[], metavar="FIELD=LOW:HIGH",
                   help="narrow a field's bounds, or hold it at one value with FIELD=VALUE "
                   "(repeatable)")
    s.add_argument("--search", action="append", default=[], metavar="GROUP",
                   choices=tuple(ESTIMATOR_GROUPS),
                   help="with --estimator: a group of options to search (repeatable; "
                   f"{', '.join(ESTIMATOR_GROUPS)}; default: noise)")
    s.add_argument("--start", metavar="FILE",
                   help="starting configuration (JSON fields; default: the simulator's default "
                   "configuration, or the first log's recorded one when only logs are given; "
                   "with --estimator an \"options\" file over the recommended options, "
                   "default: the recommended options)")
    s.add_argument("--keep", type=int, default=3,
                   help="best configurations to score on the held-out cases (default: "
                   "%(default)s)")
    s.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                   help="processes running trials (default: the cores, %(default)s)")
    s.add_argument("--scheduler", metavar="ADDRESS",
                   help="run the trials on the Dask cluster of this scheduler (e.g. "
                   "tcp://10.0.0.5:8786) instead of local processes; its workers must have "
                   "the same velmor and see the --log files at the same paths. The trials are "
                   "the same bit for bit")
    s.add_argument("--start-method", choices=("fork", "spawn", "forkserver"),
                   help="how worker processes start (default: the platform's)")
    out = p.add_argument_group("output")
    out.add_argument("--out", default="tune-out", metavar="DIR",
                     help="folder for the files (default: %(default)s)")
    out.add_argument("--no-plot", action="store_true", help="skip tune.png")
    out.add_argument("--quiet", action="store_true", help="no progress bars")
    return p


def _cases(args: argparse.Namespace) -> tuple[list[Case], list[Case]]:
    logs = bool(args.log or args.held_out_log)
    seeds = args.seeds if args.seeds is not None else ([] if logs else parse_seeds(DEFAULT_SEEDS))
    held = (args.held_out_seeds if args.held_out_seeds is not None
            else [] if logs else parse_seeds(DEFAULT_HELD_OUT_SEEDS))
    overlap = sorted(set(seeds) & set(held))
    if overlap:
        raise ConfigError(f"seeds {overlap} are both tuned on and held out")
    if seeds or held:
        from velmor.sim.run import MAX_DURATION_S

        if not 0.0 < args.duration <= MAX_DURATION_S:
            raise ConfigError(f"--duration must be in (0, {MAX_DURATION_S:g}] s, "
                              f"not {args.duration}")
        if not 0.0 <= args.odometry_error <= 10.0:
            raise ConfigError(f"--odometry-error must lie in [0, 10], not {args.odometry_error}")

    if args.estimator and (args.log or args.held_out_log):
        raise ConfigError("--estimator tunes on simulated cases only, not on --log files")
    from velmor.sim.scenarios import SCENARIOS

    free = args.score == "truth-free"
    if free and (seeds or held):
        raise ConfigError("--score truth-free scores recordings only: give --log (simulator "
                          "seeds are always scored against their truth)")
    for name in args.scenario:
        if name not in SCENARIOS:
            raise ConfigError(f"--scenario {name!r}: not a scenario (known: "
                              f"{', '.join(SCENARIOS)})")
    scenarios = list(dict.fromkeys(args.scenario)) or [None]
    from velmor.sim import families
    from velmor.sim.errors import SimError

    try:
        tuned = [families.family(n).name for n in dict.fromkeys(args.family)]
        scored = [families.family(n).name for n in dict.fromkeys(args.held_out_family)]
        families.refuse_held_out(tuned)
    except SimError as error:
        raise ConfigError(f"--family: {error}") from None
    if (tuned or scored) and (args.map or args.route):
        raise ConfigError("--family draws each world's table and route: leave out --map and "
                          "--route")
    worlds: list[str | None] = list(tuned) or [None]

    def sim(seed: int, scenario: str | None = None, family: str | None = None) -> SimCase:
        return SimCase(seed, args.duration, args.map, args.route, args.odometry_error,
                       scenario, args.estimator, family)

    tuning: list[Case] = ([sim(s, n, f) for f in worlds for s in seeds for n in scenarios]
                          + [check_log(f, free) for f in args.log])
    held_out: list[Case] = ([sim(s, n, f) for f in worlds + [f for f in scored if f not in worlds]
                             for s in held for n in scenarios]
                            + [check_log(f, free) for f in args.held_out_log])
    if not tuning:
        raise ConfigError("no tuning cases: give --seeds or --log")
    if seeds or held:
        # The map, the route and the numbers, once, before any worker runs a case.
        from velmor.sim.errors import SimError
        from velmor.sim.run import SimConfig, check

        first = sim((seeds or held)[0])
        try:
            check(SimConfig(map=first.map, route=first.route, seed=first.seed,
                            duration=first.duration, odometry_error=first.odometry_error))
        except SimError as error:
            raise ConfigError(str(error)) from None
    return tuning, held_out


def _start(args: argparse.Namespace, tuning: list[Case]) -> dict[str, int | float]:
    if args.estimator:
        from velmor.sim.errors import SimError
        from velmor.config import load_estimator_options as estimator_options

        try:
            options = estimator_options(args.start)
        except SimError as error:
            raise ConfigError(str(error)) from None
        return {p.name: getattr(options, p.name)
                for group in ESTIMATOR_GROUPS.values() for p in group}
    if args.start is not None:
        from velmor.sim.run import localization_config

        config = load_config(args.start, localization_config(0))
    elif isinstance(tuning[0], LogCase):
        from velmor.record import recorded_config

        config = recorded_config(tuning[0].path)
    else:
        from velmor.sim.run import localization_config

        config = localization_config(0)
    values = config_to_dict(config)
    return {key: values[key] for key in SEARCHED}


def _paths(case: Case, result: Any, chosen: Any) -> tuple[Any, Any]:
    """The runs of one simulator case with the starting and the recommended configuration,
    for the picture (no second run when they are the same)."""
    if not isinstance(case, SimCase):
        return None, None
    before = run_case(case, result.starting.values)[1]
    return before, (None if chosen is result.starting else run_case(case, chosen.values)[1])


def _plot_innovations(path: Path, case: LogCase, result: Any, chosen: Any) -> None:
    """The innovations of one recording replayed with the starting and the recommended
    configuration."""
    from velmor.flightlog import read_flight

    from .innovations_plot import plot

    runs = []
    for label, candidate in (("starting", result.starting), (chosen.label, chosen)):
        replayed = run_case(case, candidate.values)[1]
        runs.append((label, replayed.sequences, replayed.replayed))
        if candidate is result.starting and chosen is result.starting:
            break
    plot(path, read_flight(case.path), runs)


def _remove_if_made(out: Path, existed: bool) -> None:
    """Leaves no empty output folder behind a search that wrote nothing."""
    if not existed:
        try:
            out.rmdir()
        except OSError:
            pass


def _interrupted(out: Path, trials: list[Any], space: Any, tuning: list[Case],
                 held_out: list[Case], args: argparse.Namespace) -> int:
    """Ctrl-C: the trials finished so far go to trials.csv, and one line says so."""
    if not trials:
        print(f"{NAME}: interrupted before any trial finished; nothing written", file=sys.stderr)
        return 130
    partial = SearchResult(tuple(space), tuning, held_out, args.heading_weight, args.seed,
                           trials, [], "interrupted")
    existed = out.exists()
    try:
        out.mkdir(parents=True, exist_ok=True)
        report.write_trials_csv(out / "trials.csv", partial)
    except OSError as error:
        _remove_if_made(out, existed)
        return _cli.fail(NAME, f"interrupted; cannot write {error.filename}: {error.strerror}", 1)
    best = min(trials, key=lambda t: (t.objective, t.index))
    print(f"{NAME}: interrupted after {len(trials)} trials: kept in {out / 'trials.csv'} (best "
          f"objective {best.objective:.3f}, trial {best.index})", file=sys.stderr)
    return 130


def main(argv: Sequence[str] | None = None) -> int:
    p = parser()
    args = p.parse_args(argv)
    try:
        if args.trials < 1:
            raise ConfigError(f"--trials must be at least 1, not {args.trials}")
        if args.workers < 1:
            raise ConfigError(f"--workers must be at least 1, not {args.workers}")
        if args.keep < 1:
            raise ConfigError(f"--keep must be at least 1, not {args.keep}")
        if not 0.0 <= args.heading_weight < math.inf:
            raise ConfigError(f"--heading-weight must be a number of 0 or more, not "
                              f"{args.heading_weight}")
        problem = _cli.output_problem(args.out, folder=True)
        if problem:
            raise ConfigError(f"--out: {problem}")
        if args.search and not args.estimator:
            raise ConfigError("--search picks groups of the estimator's options: it needs "
                              "--estimator")
        groups = tuple(args.search) or ("noise",)
        space = make_space([parse_bound(b, args.estimator, groups) for b in args.bound],
                           args.estimator, groups)
        encoding = Encoding(space)
        if args.population is not None and args.population < 5:
            raise ConfigError(f"--population must be at least 5, not {args.population}")
        tuning, held_out = _cases(args)
        start = _start(args, tuning)
        if not args.estimator:
            config_from_dict(start)  # a bad starting file fails here, before any run
    except ConfigError as error:
        return _cli.fail(NAME, str(error))
    out = Path(args.out)
    command = "python3 -m velmor.tune " + shlex.join(sys.argv[1:] if argv is None else argv)
    population = args.population or default_population(args.trials, len(encoding.free))
    if not args.quiet:
        where = f"the Dask cluster at {args.scheduler}" if args.scheduler else \
            f"{args.workers} workers"
        print(f"{NAME}: {args.trials} trials (population {population}) of "
              f"{len(encoding.free)} fields on {len(tuning)} tuning and {len(held_out)} held-out "
              f"cases, {where}", file=sys.stderr)
    clock = time.perf_counter()
    _cli.interrupt_on_signals()  # Ctrl-C and SIGTERM alike keep the trials finished so far
    try:
        with Evaluator(args.workers, args.start_method, args.scheduler) as evaluator:
            result = search(space, tuning, held_out, start, trials=args.trials, seed=args.seed,
                            heading_weight=args.heading_weight, population=args.population,
                            keep=args.keep, evaluator=evaluator, progress=not args.quiet)
    except Interrupted as stop:
        return _interrupted(out, stop.trials, space, tuning, held_out, args)
    except KeyboardInterrupt:
        print(f"{NAME}: interrupted before any trial finished; nothing written", file=sys.stderr)
        return 130
    except TrialError as error:
        return _cli.fail(NAME, f"a run failed: {error}")
    except (ConfigError, ValueError, OSError) as error:
        return _cli.fail(NAME, str(error))
    wall = time.perf_counter() - clock
    chosen = report.recommend(result)
    table = report.format_table(result)
    data = report.to_json(result, command)
    data["wall"] = {"search_s": round(wall, 2), "workers": args.workers}
    written = []
    existed = out.exists()
    try:
        out.mkdir(parents=True, exist_ok=True)
        (out / "table.txt").write_text(table + "\n", encoding="utf-8")
        report.write_trials_csv(out / "trials.csv", result)
        report.write_json(out / "report.json", data)
        report.write_json(out / "config.json",
                          report.estimator_json(chosen.candidate, args.start) if args.estimator
                          else report.config_json(chosen.candidate))
        written += ["table.txt", "trials.csv", "report.json", "config.json"]
        if not args.no_plot:
            from .plot import plot

            shown = (held_out or tuning)[0]
            before, after = _paths(shown, result, chosen.candidate)
            plot(out / "tune.png", result, before, after, chosen.candidate.label)
            written.append("tune.png")
            if isinstance(shown, LogCase) and shown.truth_free:
                _plot_innovations(out / "innovations.png", shown, result, chosen.candidate)
                written.append("innovations.png")
    except OSError as error:
        if not written:
            _remove_if_made(out, existed)
        return _cli.fail(NAME, f"cannot write {error.filename}: {error.strerror}", 1)
    print(table)
    print(f"\n{len(result.trials)} trials in {wall:.1f} s; wrote {', '.join(written)} in {out}")
    if chosen.is_starting:
        print(f"NOT IMPROVED: {out / 'config.json'} holds the starting configuration; no tried "
              "configuration did better on the held-out cases")
    else:
        use = "--estimator-config FILE of velmor.sim" if args.estimator else "--config FILE"
        print(f"recommended configuration ({chosen.candidate.label}): {out / 'config.json'} "
              f"(use with {use})")
    return 0
