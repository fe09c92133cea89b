"""Tuning of the particle filter's configuration against ground truth.

    python3 -m velmor.tune [--seeds 1-5] [--held-out-seeds 11-20] [--log FILE]... [--trials N]

Files: space (the searched fields, their bounds and scales), sources (simulated and recorded
cases and the objective), search (the optimiser and the process pool), report (table, CSV,
JSON, the recommended configuration), plot (the picture), cli (the command line).
"""

from .search import Candidate, Evaluator, SearchResult, Trial, search
from .sources import LogCase, Score, SimCase, objective, score
from .space import DEFAULT_PARAMETERS, Parameter, make_space, parse_bound

__all__ = ["Candidate", "DEFAULT_PARAMETERS", "Evaluator", "LogCase", "Parameter", "Score",
           "SearchResult", "SimCase", "Trial", "make_space", "objective", "parse_bound", "score",
           "search"]
