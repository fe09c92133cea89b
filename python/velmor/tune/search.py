"""The search: scipy's differential evolution over the encoded parameters, every trial's runs
spread over a process pool (or a Dask cluster), then the best configurations and the starting one scored on the
held-out cases.

Repeatable: the optimiser and its Latin-hypercube start are seeded, each run is exact for its
case and configuration, and the pool returns results in submission order, so the same
arguments give the same trials whatever the scheduling."""

from __future__ import annotations

import dataclasses
import multiprocessing
import os
from typing import Any, Callable, Iterable, Mapping, Sequence

import numpy as np
from scipy.optimize import differential_evolution
from scipy.stats import qmc

from velmor.config import ConfigError
from velmor.sim.errors import SimError

from .sources import Case, Score, objective, score
from .space import Encoding, Parameter


@dataclasses.dataclass
class Trial:
    index: int
    generation: int  # 0 is the starting population
    values: dict[str, int | float]
    scores: list[Score]  # one per tuning case
    objective: float


@dataclasses.dataclass
class Candidate:
    """A configuration scored on both sets: the starting one or one of the best trials."""

    label: str
    values: dict[str, int | float]
    trial: int | None  # None for the starting configuration
    tuning: list[Score]
    held_out: list[Score]


@dataclasses.dataclass
class SearchResult:
    space: tuple[Parameter, ...]
    tuning_cases: list[Case]
    held_out_cases: list[Case]
    heading_weight: float
    seed: int
    trials: list[Trial]
    candidates: list[Candidate]  # the starting configuration first, then the best trials
    message: str

    @property
    def best(self) -> Candidate:
        return self.candidates[1]

    @property
    def starting(self) -> Candidate:
        return self.candidates[0]


class TrialError(Exception):
    """A run of the search failed; the message names the case and the cause."""


class Interrupted(KeyboardInterrupt):
    """Ctrl-C stopped the search; trials holds those finished before it."""

    def __init__(self, trials: list[Trial]):
        super().__init__()
        self.trials = trials


def _ignore_interrupts() -> None:
    # Ctrl-C reaches the whole process group: the search stops from the main process, and the
    # workers, terminated then, must not print tracebacks of their own.
    import signal

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)  # the pool's terminate() ends a worker


def _run_job(job: tuple[Case, Mapping[str, Any]]) -> Score:
    case, values = job
    try:
        return score(case, values)
    except (SimError, ValueError, OSError) as error:  # ConfigError is a ValueError
        # Only the message crosses back from a worker: the caller prints it on one line.
        raise TrialError(f"{case.label}: {error}") from None
    except Exception as error:
        raise TrialError(f"{case.label}: {type(error).__name__}: {error}") from None


class Evaluator:
    """Runs (case, configuration) jobs: on a Dask cluster when given its scheduler's address,
    else in a local process pool when workers > 1, else in this process. Results come back in
    submission order, and each job is exact for its case and configuration, so all three give
    the same trials bit for bit.

    A cluster's workers must import the same velmor and see the recordings at the same paths
    (a shared folder); the simulator's cases need only the package."""

    def __init__(self, workers: int | None = None, start_method: str | None = None,
                 scheduler: str | None = None, timeout_s: float = 10.0):
        self.workers = workers or os.cpu_count() or 1
        self.pool: Any = None
        self.client: Any = None
        if scheduler is not None:
            from distributed import Client

            try:
                self.client = Client(scheduler, timeout=timeout_s, set_as_default=False)
            except (OSError, TimeoutError) as error:
                raise ConfigError(f"cannot reach the Dask scheduler at {scheduler}: "
                                  f"{error}") from None
            self.workers = len(self.client.scheduler_info().get("workers", {}))
        elif self.workers > 1:
            # The extensions hold no threads in lock step, so fork is safe; spawn works too.
            context = multiprocessing.get_context(start_method)
            self.pool = context.Pool(self.workers, initializer=_ignore_interrupts)

    def map(self, jobs: Sequence[Any], advance: Callable[[int], None] | None = None,
            function: Callable[[Any], Any] | None = None) -> list[Any]:
        """The results of function (default: scoring a (case, configuration) job) over jobs,
        in their order; advance(1) after each. function must be importable by the workers."""
        run = function or _run_job
        results: Iterable[Any]
        if self.client is not None:
            # Each job is its own task; waiting on them in order keeps the submission order.
            futures = self.client.map(run, list(jobs), pure=False)
            results = (future.result() for future in futures)
        elif self.pool is None:
            results = map(run, jobs)
        else:
            results = self.pool.imap(run, jobs, chunksize=1)
        scores = []
        for result in results:
            scores.append(result)
            if advance is not None:
                advance(1)
        return scores

    def close(self) -> None:
        if self.client is not None:
            self.client.close()
            self.client = None
        if self.pool is not None:
            self.pool.close()
            self.pool.join()
            self.pool = None

    def __enter__(self) -> "Evaluator":
        return self

    def __exit__(self, *exc: object) -> None:
        if self.client is not None:
            self.client.close()
            self.client = None
        if self.pool is not None:
            self.pool.terminate()
            self.pool.join()
            self.pool = None


def default_population(trials: int, dimensions: int) -> int:
    """About four members per free parameter, but at least four generations of trials."""
    return max(5, min(4 * dimensions, trials // 4))


def _progress(total: int, description: str, enabled: bool) -> Any:
    from tqdm import tqdm

    return tqdm(total=total, desc=description, unit="run", disable=not enabled, leave=True,
                dynamic_ncols=True)


def _distinct_best(trials: Sequence[Trial], count: int) -> list[Trial]:
    best: list[Trial] = []
    for trial in sorted(trials, key=lambda t: (t.objective, t.index)):
        if len(best) == count:
            break
        if all(trial.values != b.values for b in best):
            best.append(trial)
    return best


def search(space: Sequence[Parameter], tuning_cases: Sequence[Case],
           held_out_cases: Sequence[Case], start: Mapping[str, int | float], *,
           trials: int = 200, seed: int = 1, heading_weight: float = 1.0,
           population: int | None = None, keep: int = 3, evaluator: Evaluator | None = None,
           progress: bool = True) -> SearchResult:
    """Searches the space for the configuration with the lowest objective (see
    sources.objective) on the tuning cases, within trials configurations tried; start (the
    searched fields' values) is the first of them. Returns every trial and the starting and
    keep best configurations scored on both sets."""
    if trials < 1:
        raise ValueError("trials must be at least 1")
    if not tuning_cases:
        raise ValueError("no tuning cases: give seeds or logs to tune on")
    from velmor.sim.families import refuse_held_out

    try:
        refuse_held_out([getattr(case, "family", None) for case in tuning_cases])
    except SimError as error:
        raise ValueError(str(error)) from None
    encoding = Encoding(space)
    tuning_cases, held_out_cases = list(tuning_cases), list(held_out_cases)
    size = population or default_population(trials, len(encoding.free))
    size = max(size, 5)  # the mutation draws from at least four other members
    sampler = qmc.LatinHypercube(d=len(encoding.free), seed=seed)
    lows, highs = np.array(encoding.bounds()).T
    init = qmc.scale(sampler.random(size), lows, highs)
    init[0] = encoding.encode(start)
    # Integer dimensions are rounded before each run, as the optimiser rounds its own.
    recorded: list[Trial] = []
    own = evaluator is None
    pool = evaluator if evaluator is not None else Evaluator()
    bar = _progress(trials * len(tuning_cases), "search", progress)

    def evaluate_batch(_func: Any, xs: Iterable[np.ndarray]) -> list[float]:
        # The last generation is cut at the budget; its untried members never win.
        batch = list(xs)
        tried = batch[:max(0, trials - len(recorded))]
        values = [encoding.decode(x) for x in tried]
        jobs = [(case, v) for v in values for case in tuning_cases]
        scores = pool.map(jobs, bar.update)
        generation = 0 if not recorded else recorded[-1].generation + 1
        n = len(tuning_cases)
        out = []
        for k, v in enumerate(values):
            mine = scores[k * n:(k + 1) * n]
            value = objective(mine, heading_weight)
            recorded.append(Trial(len(recorded), generation, v, mine, value))
            out.append(value)
        best = min(t.objective for t in recorded)
        bar.set_postfix_str(f"best {best:.3f}")
        return out + [np.inf] * (len(batch) - len(tried))

    try:
        result = differential_evolution(
            lambda x: 0.0,  # never called: evaluate_batch scores every batch itself
            encoding.bounds(), init=init, seed=seed, maxiter=-(-trials // size),
            polish=False, tol=0.0, atol=0.0, updating="deferred", workers=evaluate_batch,
            integrality=encoding.integrality(),
            callback=lambda *_, **__: len(recorded) >= trials)
        bar.close()
        best = _distinct_best(recorded, keep)
        starting = {key: start[key] for key in (p.name for p in space)}
        n_tuning, n_held = len(tuning_cases), len(held_out_cases)
        jobs = [(case, starting) for case in tuning_cases + held_out_cases]
        jobs += [(case, t.values) for t in best for case in held_out_cases]
        final = _progress(len(jobs), "held out", progress)
        scores = pool.map(jobs, final.update)
        final.close()
    except KeyboardInterrupt:
        raise Interrupted(list(recorded)) from None
    finally:
        bar.close()
        if own:
            pool.close()
    candidates = [Candidate("starting", starting, None, scores[:n_tuning],
                            scores[n_tuning:n_tuning + n_held])]
    rest = scores[n_tuning + n_held:]
    for k, trial in enumerate(best):
        candidates.append(Candidate("best" if k == 0 else f"best #{k + 1}", trial.values,
                                    trial.index, trial.scores, rest[k * n_held:(k + 1) * n_held]))
    return SearchResult(tuple(space), tuning_cases, held_out_cases, heading_weight, seed,
                        recorded, candidates, str(result.message))
