"""Helpers of the recording tests: the independent MCAP checker and a small lock-step run."""

from __future__ import annotations

import json
import math
import os
import pathlib
import shutil
import subprocess

import pytest

from velmor import localization as loc
from velmor.filter import EstimatorOptions, OdometryTracker, ParticleFilter
from velmor.foundation import Pose

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECKER = REPO_ROOT / "tools" / "mcap-check" / "check.mjs"


def mcap_check(*paths: os.PathLike[str] | str, truncated: bool = False) -> list[dict]:
    """Reads the files with the npm MCAP library (streaming and indexed readers, CRCs checked)
    and validates every viewer message against the published schemas; fails the test on any
    problem. Returns the checker's per-file summaries."""
    node = shutil.which("node") or shutil.which("nodejs")
    if node is None:
        pytest.skip("Node.js is not installed (scripts/setup installs it): the independent "
                    "MCAP reader cannot run")
    if not (CHECKER.parent / "node_modules" / "@mcap" / "core").is_dir():
        pytest.fail(f"{CHECKER.parent}/node_modules is missing: run scripts/setup "
                    "(npm ci --prefix tools/mcap-check)")
    args = [node, str(CHECKER), "--json"] + (["--truncated"] if truncated else [])
    done = subprocess.run(args + [os.fspath(p) for p in paths], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, f"mcap-check failed:\n{done.stderr}{done.stdout}"
    return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]


def observation(x: float, y: float, heading: float, sigma=(0.02, 0.02, 0.05),
                measurements=()) -> loc.Observation:
    o = loc.Observation(Pose(x, y, heading), sigma)
    o.surface_measurements = list(measurements)
    return o


def lockstep_recording(path, *, steps: int = 300, seed: int = 11, table_map=None,
                       low_level: bool = False, **options):
    """A lock-step run of the filter unit, recorded with a simulated clock: odometry moving
    along a gentle arc every 10 ms, an observation every 10th step (a wall-contact style snap
    with an infinite heading sigma every 50th), ground truth every step. With low_level the
    steps are applied here and recorded through odometry_applied/observation_applied instead
    of the recorder's apply/observe. Returns the closed recorder."""
    from velmor import record
    from velmor.filter import StepKind, classify_odometry_reading

    config = loc.LocalizationConfig(particle_count=64, rng_seed=seed)
    pf = ParticleFilter(config, table_map, options=EstimatorOptions.specified())
    tracker = OdometryTracker()
    options.setdefault("wait_when_full", True)
    rec = record.Recorder(path, clock="simulated", **options)
    rec.attached(pf, tracker)
    x, y, heading = 0.5, 0.5, 0.0
    for i in range(1, steps + 1):
        rec.set_time_ns(i * 10_000_000)
        heading += 0.004
        x += 0.003 * math.cos(heading)
        y += 0.003 * math.sin(heading)
        rec.record_truth(Pose(x, y, heading))
        reading = Pose(x * 1.01, y * 0.99, heading * 1.02)
        if low_level:
            kind, delta = classify_odometry_reading(tracker.initialized, tracker.anchor, reading)
            applied = tracker.apply(pf, reading)
            assert applied == kind
            rec.odometry_applied(reading, kind, pf, delta if kind == StepKind.MOTION else None)
        else:
            rec.apply(tracker, pf, reading)
        if i % 10 == 0:
            sigma = (0.01, 0.01, math.inf) if i % 50 == 0 else (0.03, 0.03, 0.05)
            snap = observation(x, y, heading, sigma)
            if low_level:
                tracker.observe(pf, snap, reading)
                rec.observation_applied(snap, reading, pf)
            else:
                rec.observe(tracker, pf, snap, reading)
    rec.close()
    return rec
