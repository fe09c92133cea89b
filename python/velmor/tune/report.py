"""The figures of a search: the table of the best configurations against the starting one on
the tuning and held-out cases, every trial as CSV, the whole result as JSON and the
recommended configuration as a file velmor.config.load_config (and --config) reads."""

from __future__ import annotations

import csv
import dataclasses
import json
import math
import os
from typing import Any, Sequence

import numpy as np

from .search import Candidate, SearchResult
from .sources import LogCase, Score, SimCase, objective

OBJECTIVE_TEXT = ("mean over the cases of (position RMSE in cm + {w:g} x heading RMSE in deg) "
                  "of the estimate against the ground truth")
# Adopted only if the held-out seeds show at most these shares of dead reckoning's errors.
TRUTH_FREE_TEXT = ("mean over the cases of the truth-free score (RMS innovation at the fixes in "
                   "sigmas + line-reading mismatches; velmor.innovations), no ground truth used")
POSITION_TARGET = 0.25
HEADING_TARGET = 0.8


def _mean(values: Sequence[float]) -> float:
    return float(np.mean(values)) if len(values) else math.nan


def _median(values: Sequence[float]) -> float:
    return float(np.median(values)) if len(values) else math.nan


def _set_figures(scores: Sequence[Score], weight: float) -> dict[str, float]:
    return {
        "objective": objective(list(scores), weight) if scores else math.nan,
        "position_rmse_cm_mean": _mean([s.position_rmse_cm for s in scores]),
        "heading_rmse_deg_mean": _mean([s.heading_rmse_deg for s in scores]),
        "position_rmse_cm_median": _median([s.position_rmse_cm for s in scores]),
        "heading_rmse_deg_median": _median([s.heading_rmse_deg for s in scores]),
    }


def _dead_reckoning(scores: Sequence[Score]) -> dict[str, float] | None:
    position = [s.odometry_position_rmse_cm for s in scores
                if s.odometry_position_rmse_cm is not None]
    heading = [s.odometry_heading_rmse_deg for s in scores
               if s.odometry_heading_rmse_deg is not None]
    if not position:
        return None
    return {"position_rmse_cm_mean": _mean(position), "heading_rmse_deg_mean": _mean(heading),
            "position_rmse_cm_median": _median(position),
            "heading_rmse_deg_median": _median(heading)}


def targets(candidate: Candidate) -> dict[str, Any] | None:
    """The candidate's held-out simulator errors as shares of dead reckoning's: the median over
    the seeds of each seed's ratio, its range over the seeds, and how many seeds did worse
    than dead reckoning."""
    position_ratios, heading_ratios = [], []
    for s in candidate.held_out:
        if s.odometry_position_rmse_cm and s.odometry_heading_rmse_deg:
            position_ratios.append(s.position_rmse_cm / s.odometry_position_rmse_cm)
            heading_ratios.append(s.heading_rmse_deg / s.odometry_heading_rmse_deg)
    if not position_ratios:
        return None
    position, heading = _median(position_ratios), _median(heading_ratios)
    return {"seeds": len(position_ratios), "position_ratio": position, "heading_ratio": heading,
            "position_range": [min(position_ratios), max(position_ratios)],
            "heading_range": [min(heading_ratios), max(heading_ratios)],
            "position_worse": sum(r > 1.0 for r in position_ratios),
            "heading_worse": sum(r > 1.0 for r in heading_ratios),
            "position_target": POSITION_TARGET, "heading_target": HEADING_TARGET,
            "position_met": position <= POSITION_TARGET, "heading_met": heading <= HEADING_TARGET}


@dataclasses.dataclass(frozen=True)
class Recommendation:
    candidate: Candidate
    reason: str

    @property
    def is_starting(self) -> bool:
        return self.candidate.trial is None


def _held_out_objective(candidate: Candidate, weight: float) -> float:
    return objective(list(candidate.held_out), weight)


def recommend(result: SearchResult) -> Recommendation:
    """The configuration to adopt: the best trial on the tuning cases if it also beats the
    starting configuration on the held-out cases; else the next best trial that does; else the
    starting configuration. A search without held-out cases can only offer its best trial."""
    w = result.heading_weight
    starting = result.starting
    if not result.held_out_cases:
        return Recommendation(result.best, "no held-out cases: the best trial on the tuning "
                              "cases, unchecked against overfitting")
    start_held = _held_out_objective(starting, w)
    for candidate in result.candidates[1:]:
        held = _held_out_objective(candidate, w)
        if candidate.values != starting.values and held < start_held:
            which = ("the best trial" if candidate is result.best
                     else f"{candidate.label} (trial {candidate.trial}): the better ones did not "
                     "generalise")
            return Recommendation(candidate, f"{which}, better than the starting configuration "
                                  f"on the held-out cases too ({held:.3f} against "
                                  f"{start_held:.3f})")
    best_held = min(_held_out_objective(c, w) for c in result.candidates[1:])
    return Recommendation(starting, "the starting configuration: no trial beat it on the "
                          f"held-out cases (best {best_held:.3f} against {start_held:.3f}), so "
                          "the search's gains on the tuning cases do not generalise")


def objective_text(result: SearchResult) -> str:
    """What the search minimised, in words."""
    if any(getattr(case, "truth_free", False) for case in result.tuning_cases):
        return TRUTH_FREE_TEXT
    return OBJECTIVE_TEXT.format(w=result.heading_weight)


def _case_json(case: Any) -> dict[str, Any]:
    if isinstance(case, SimCase):
        return {"kind": "sim", "seed": case.seed, "duration_s": case.duration, "map": case.map,
                "route": case.route, "odometry_error": case.odometry_error}
    assert isinstance(case, LogCase)
    return {"kind": "log", "path": case.path, "score": "truth-free" if case.truth_free else "truth"}


def _score_json(case: Any, s: Score) -> dict[str, Any]:
    out = {"case": case.label, "position_rmse_cm": s.position_rmse_cm,
           "heading_rmse_deg": s.heading_rmse_deg}
    if s.odometry_position_rmse_cm is not None:
        out["odometry_position_rmse_cm"] = s.odometry_position_rmse_cm
        out["odometry_heading_rmse_deg"] = s.odometry_heading_rmse_deg
    if s.truth_free is not None:
        out["truth_free"] = s.truth_free
    return out


def to_json(result: SearchResult, command: str | None = None) -> dict[str, Any]:
    w = result.heading_weight
    candidates = []
    for c in result.candidates:
        candidates.append({
            "label": c.label, "trial": c.trial, "config": c.values,
            "tuning": _set_figures(c.tuning, w), "held_out": _set_figures(c.held_out, w),
            "targets": targets(c),
            "tuning_cases": [_score_json(k, s) for k, s in zip(result.tuning_cases, c.tuning)],
            "held_out_cases": [_score_json(k, s)
                               for k, s in zip(result.held_out_cases, c.held_out)],
        })
    chosen = recommend(result)
    return {
        "command": command,
        "recommended": {"label": chosen.candidate.label, "trial": chosen.candidate.trial,
                        "reason": chosen.reason},
        "objective": objective_text(result),
        "heading_weight": w,
        "seed": result.seed,
        "trials": len(result.trials),
        "optimiser": "scipy.optimize.differential_evolution (deferred updating, seeded "
                     "Latin-hypercube start including the starting configuration)",
        "optimiser_message": result.message,
        "space": [{"field": p.name, "low": p.low, "high": p.high,
                   "scale": "log" if p.log else "linear", "integer": p.integer}
                  for p in result.space],
        "tuning_cases": [_case_json(c) for c in result.tuning_cases],
        "held_out_cases": [_case_json(c) for c in result.held_out_cases],
        "dead_reckoning": {"tuning": _dead_reckoning(result.starting.tuning),
                           "held_out": _dead_reckoning(result.starting.held_out)},
        "candidates": candidates,
    }


def _cell(value: float, width: int) -> str:
    return f"{'-':>{width}}" if math.isnan(value) else f"{value:{width}.2f}"


def format_table(result: SearchResult) -> str:
    """The plain-text table: one row per configuration, the tuning and held-out sets side by
    side (objective, then mean position and heading RMSE)."""
    w = result.heading_weight
    n_t, n_h = len(result.tuning_cases), len(result.held_out_cases)
    header = (f"{'':14}{'trial':>6} | {'tuning (' + str(n_t) + ')':^26} | "
              f"{'held out (' + str(n_h) + ')':^26}")
    sub = f"{'':14}{'':>6} | {'obj':>8}{'pos cm':>9}{'hdg deg':>9} | " \
          f"{'obj':>8}{'pos cm':>9}{'hdg deg':>9}"
    lines = [f"objective: {objective_text(result)}", "", header, sub, "-" * len(sub)]

    def row(label: str, trial: str, tuning: dict[str, float], held: dict[str, float]) -> str:
        return (f"{label:14}{trial:>6} | {_cell(tuning['objective'], 8)}"
                f"{_cell(tuning['position_rmse_cm_mean'], 9)}"
                f"{_cell(tuning['heading_rmse_deg_mean'], 9)} | {_cell(held['objective'], 8)}"
                f"{_cell(held['position_rmse_cm_mean'], 9)}"
                f"{_cell(held['heading_rmse_deg_mean'], 9)}")

    for c in result.candidates:
        lines.append(row(c.label, "-" if c.trial is None else str(c.trial),
                         _set_figures(c.tuning, w), _set_figures(c.held_out, w)))
    dr_t, dr_h = _dead_reckoning(result.starting.tuning), _dead_reckoning(result.starting.held_out)
    if dr_t or dr_h:
        nan = {"objective": math.nan, "position_rmse_cm_mean": math.nan,
               "heading_rmse_deg_mean": math.nan}

        def dead(d: dict[str, float] | None) -> dict[str, float]:
            return nan if d is None else {**d, "objective": math.nan}

        lines.append(row("dead reckoning", "-", dead(dr_t), dead(dr_h)))
    lines.append("")
    chosen = recommend(result)
    shown = [result.starting] + ([] if chosen.is_starting else [chosen.candidate])
    for c in shown:
        t = targets(c)
        if t is not None:
            lines.append(f"{c.label:9} held-out estimate / dead reckoning RMSE over "
                         f"{t['seeds']} seeds:")
            for axis, target in (("position", POSITION_TARGET), ("heading", HEADING_TARGET)):
                low, high = t[f"{axis}_range"]
                lines.append(f"{'':9} {axis:8} median {t[f'{axis}_ratio']:.2f}x, range "
                             f"{low:.2f}x-{high:.2f}x, worse on {t[f'{axis}_worse']} "
                             f"(target: median <= {target}x"
                             f"{'' if t[f'{axis}_met'] else ', missed'})")
    lines.append(f"recommended: {chosen.reason}")
    return "\n".join(lines)


def write_trials_csv(path: str | os.PathLike[str], result: SearchResult) -> None:
    fields = [p.name for p in result.space]
    with open(path, "w", newline="", encoding="utf-8") as stream:
        writer = csv.writer(stream)
        writer.writerow(["trial", "generation", "objective", "position_rmse_cm_mean",
                         "heading_rmse_deg_mean", *fields])
        for t in result.trials:
            writer.writerow([t.index, t.generation, repr(t.objective),
                             repr(_mean([s.position_rmse_cm for s in t.scores])),
                             repr(_mean([s.heading_rmse_deg for s in t.scores])),
                             *[repr(t.values[f]) for f in fields]])


def write_json(path: str | os.PathLike[str], data: Any) -> None:
    with open(path, "w", encoding="utf-8") as stream:
        json.dump(_clean(data), stream, indent=2, allow_nan=False)
        stream.write("\n")


def config_json(candidate: Candidate) -> dict[str, int | float]:
    """The recommended configuration: the searched fields at their exact values, so a run with
    the file repeats the figures of the table; the run seed and tick period stay the
    simulator's or the log's."""
    return dict(candidate.values)


def estimator_json(candidate: Candidate, start: str | None = None) -> dict[str, Any]:
    """The recommended estimator options as a file velmor.sim's --estimator-config reads:
    every option, the searched ones at their exact values over the starting file's (the
    library's recommended options without one)."""
    from velmor.filter import OPTION_FIELDS
    from velmor.config import load_estimator_options as estimator_options

    options = estimator_options(start)
    for key, value in candidate.values.items():
        setattr(options, key, value)
    values = {}
    for field in OPTION_FIELDS:
        value = getattr(options, field.name)
        values[field.name] = (value if isinstance(value, bool)
                              else int(value) if field.integer else value)
    return {"options": values}


def _clean(value: Any) -> Any:
    """JSON has no NaN or infinity: an empty set's figures and a failed run's become null."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: _clean(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_clean(v) for v in value]
    return value
