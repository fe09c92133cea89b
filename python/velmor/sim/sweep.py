"""Sweeps: many lock-step runs over scenarios, world families, worlds and filter seeds, spread
over velmor.tune's evaluator (a local process pool, or a Dask cluster given its scheduler's
address) with a progress bar. Each run is exact for its job, and results come back in the
order of the jobs, so a sweep repeats bit for bit however it is spread.

A job is a Job; a run's record is a JSON-ready dict of its figures (run_job)."""

from __future__ import annotations

import dataclasses
from typing import Any, Callable, Sequence

from .families import FAMILIES

FILTERS = ("localization", "estimator")


@dataclasses.dataclass(frozen=True)
class Job:
    """One run: world is the simulator's seed (with family, the world drawn from it);
    filter_seed the filter's generator seed (None: the world's seed, as velmor.sim has it)."""

    scenario: str
    filter: str  # one of FILTERS
    world: int
    filter_seed: int | None = None
    family: str | None = None
    duration: float = 20.0
    estimator_config: str | None = None  # an estimator options file (None: the recommended)


def group(family: str | None) -> str:
    """"held-out" for a held-out family, else "tuned" (the shipped world included)."""
    return "held-out" if family is not None and FAMILIES[family].held_out else "tuned"


def run_job(job: Job) -> dict[str, Any]:
    """Runs job; returns its figures: the summary's estimate and odometry errors, push recovery,
    detections and the run's own time."""
    from .run import SimConfig, localization_config, run
    from velmor.config import load_estimator_options as estimator_options

    options = estimator_options(job.estimator_config) if job.filter == "estimator" else None
    config = None
    if job.filter_seed is not None:
        config = localization_config(job.world)
        config.rng_seed = job.filter_seed
    result = run(SimConfig(seed=job.world, duration=job.duration, scenario=job.scenario,
                           estimator=options, localization=config, family=job.family))
    s = result.summary
    return {"scenario": job.scenario, "filter": job.filter, "seed": job.world,
            "filter_seed": job.filter_seed, "family": job.family, "group": group(job.family),
            "estimate": s["estimate"], "odometry": s["odometry"], "push": s.get("push"),
            "pushes": s["pushes"], "detections": s["detections"], "run_s": s["wall"]["run_s"]}


def sweep(jobs: Sequence[Any], workers: int = 1, scheduler: str | None = None,
          progress: bool = True, function: Callable[[Any], Any] = run_job,
          description: str = "runs") -> list[Any]:
    """function (default run_job) over jobs, in their order, on workers local processes or on
    the Dask cluster at scheduler; a progress bar on stderr unless progress is False."""
    from tqdm import tqdm

    from velmor.tune.search import Evaluator

    with tqdm(total=len(jobs), desc=description, unit="run", disable=not progress,
              dynamic_ncols=True) as bar:
        with Evaluator(workers, scheduler=scheduler) as evaluator:
            return evaluator.map(list(jobs), bar.update, function=function)
