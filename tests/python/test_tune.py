"""The configuration search: seeded searches that repeat themselves whatever the scheduling, a
tuned configuration that beats a poor start on held-out seeds, the simulator's --config file,
the search's bad inputs and the command line end to end, on tiny problems (seconds-long runs,
a handful of trials)."""

import json
import subprocess
import sys

import pytest

from velmor.config import ConfigError, config_to_dict, load_config
from velmor.sim.run import DEFAULT_CONFIG_PATH, STEP_MS, localization_config
from velmor.tune import Evaluator, Score, SimCase, make_space, parse_bound, search
from velmor.tune.report import format_table, recommend, to_json
from velmor.tune.search import Candidate, SearchResult
from velmor.tune.cli import parse_seeds
from velmor.tune.space import SEARCHED, Encoding

DURATION = 2.0
# A poor start: a cloud that barely spreads in heading and never takes observed poses in.
POOR_START = {
    "particle_count": 64,
    "process_translation_noise_m": 0.015,
    "process_translation_noise_per_m": 0.25,
    "process_heading_noise_rad": 0.015,
    "process_heading_noise_per_rad": 0.25,
    "observation_injection_ratio": 0.0,
    "resample_effective_sample_ratio": 0.05,
}


def cases(seeds, duration=DURATION):
    return [SimCase(seed, duration) for seed in seeds]


def small_search(evaluator=None, **kwargs):
    args = dict(trials=10, seed=3, population=5, keep=2, progress=False, evaluator=evaluator)
    args.update(kwargs)
    return search(make_space(), cases([1, 2]), cases([3]), POOR_START, **args)


def fingerprint(result):
    return [(t.index, t.generation, t.values, t.objective) for t in result.trials]


def test_a_seeded_search_repeats_itself_in_one_process_and_in_a_pool():
    alone = small_search(Evaluator(1))
    again = small_search(Evaluator(1))
    assert fingerprint(alone) == fingerprint(again)
    with Evaluator(2, "fork") as pool:
        forked = small_search(pool)
    assert fingerprint(forked) == fingerprint(alone)
    assert [c.values for c in forked.candidates] == [c.values for c in alone.candidates]
    assert len(alone.trials) == 10
    assert alone.trials[0].values == pytest.approx(POOR_START)  # the start is tried first
    assert alone.best.trial == min(alone.trials, key=lambda t: t.objective).index


def test_spawned_workers_give_the_same_trials():
    with Evaluator(2, "spawn") as pool:
        spawned = search(make_space(), cases([1], 1.0), [], POOR_START, trials=6, seed=5,
                         population=5, progress=False, evaluator=pool)
    alone = search(make_space(), cases([1], 1.0), [], POOR_START, trials=6, seed=5,
                   population=5, progress=False, evaluator=Evaluator(1))
    assert fingerprint(spawned) == fingerprint(alone)


def test_another_seed_searches_elsewhere():
    assert fingerprint(small_search(Evaluator(1), seed=4)) != fingerprint(
        small_search(Evaluator(1)))


def test_the_tuned_configuration_beats_a_poor_start_on_held_out_seeds():
    with Evaluator(2) as pool:
        result = search(make_space(), cases([1, 2], 4.0), cases([11, 12, 13], 4.0), POOR_START,
                        trials=24, seed=1, population=8, progress=False, evaluator=pool)
    start, best = result.starting, result.best
    held = lambda c: sum(s.objective(1.0) for s in c.held_out) / len(c.held_out)  # noqa: E731
    tuned = lambda c: sum(s.objective(1.0) for s in c.tuning) / len(c.tuning)  # noqa: E731
    assert tuned(best) < tuned(start)
    assert held(best) < held(start)


def test_bounds_narrow_hold_or_are_refused():
    space = {p.name: p for p in make_space([parse_bound("particle_count=100:200"),
                                             parse_bound("observation_injection_ratio=0.2"),
                                             parse_bound("process_heading_noise_rad=0:0.01")])}
    assert (space["particle_count"].low, space["particle_count"].high) == (100, 200)
    assert space["observation_injection_ratio"].fixed
    assert not space["process_heading_noise_rad"].log  # a log scale cannot reach 0
    encoding = Encoding(space.values())
    assert len(encoding.free) == len(SEARCHED) - 1
    values = encoding.decode(encoding.encode({**POOR_START, "particle_count": 150}))
    assert values["observation_injection_ratio"] == 0.2
    assert values["particle_count"] == 150 and isinstance(values["particle_count"], int)
    assert values["process_translation_noise_m"] == pytest.approx(0.015)


@pytest.mark.parametrize("text, message", [
    ("particle_count", "expected field=low:high"),
    ("tick_period_ms=1:5", "tick_period_ms: not a searched field"),
    ("bogus=1:2", "bogus: not a searched field"),
    ("particle_count=0:100", "particle_count: bound 0 is out of range"),
    ("particle_count=1.5:3", "particle_count: bounds must be an integer"),
    ("observation_injection_ratio=0.5:0.2", "observation_injection_ratio: low bound 0.5 is above"),
    ("observation_injection_ratio=0.1:1.5", "observation_injection_ratio: bound 1.5 is out of"),
    ("process_heading_noise_rad=nan", "process_heading_noise_rad: bound nan is out of range"),
    ("resample_effective_sample_ratio=0.1:0.2:0.3", "expected low:high or a single value"),
])
def test_bad_bounds_are_named(text, message):
    with pytest.raises(ConfigError, match=message):
        parse_bound(text)


@pytest.mark.parametrize("text, message", [
    ("edge_sigma_cm=0:1", "edge_sigma_cm: bound 0.0 is out of range"),
    ("motion_model=0:1", "motion_model: not a searched field"),
    ("particle_count=64:128", "particle_count: not a searched field"),
    ("fit_short_s=0.1:0.2", "fit_short_s: not a searched field .*it is in --search recovery"),
])
def test_the_estimators_bounds_are_its_options(text, message):
    with pytest.raises(ConfigError, match=message):
        parse_bound(text, estimator=True)
    name, low, high = parse_bound("injection_gate_sigmas=2:4", estimator=True)
    space = {p.name: p for p in make_space([(name, low, high)], estimator=True)}
    assert (space["injection_gate_sigmas"].low, space["injection_gate_sigmas"].high) == (2, 4)
    groups = ("recovery", "ranges")
    bound = parse_bound("fit_short_s=0.1:0.2", estimator=True, groups=groups)
    space = {p.name: p for p in make_space([bound], estimator=True, groups=groups)}
    assert "edge_sigma_cm" not in space and "range_sigma_scale" in space
    assert (space["fit_short_s"].low, space["fit_short_s"].high) == (0.1, 0.2)
    # The short average's range never passes the long one's, so no draw breaks their order.
    assert space["fit_short_s"].high <= space["fit_long_s"].low


def test_seed_lists():
    assert parse_seeds("1-3,7, 2") == [1, 2, 3, 7]
    assert parse_seeds("none") == []
    for bad in ("3-1", "a", "1-", "-2"):
        with pytest.raises(Exception, match="seeds|rising"):
            parse_seeds(bad)


def test_the_simulator_reads_its_default_and_given_configuration_files(tmp_path):
    default = config_to_dict(localization_config(42))
    assert default["rng_seed"] == 42 and default["tick_period_ms"] == STEP_MS
    shipped = json.loads(DEFAULT_CONFIG_PATH.read_text())
    assert set(shipped) == set(SEARCHED)  # the seed and tick period stay the run's
    assert {k: default[k] for k in shipped} == shipped
    file = tmp_path / "c.json"
    file.write_text('{"particle_count": 99, "rng_seed": 5}')
    given = config_to_dict(localization_config(42, file))
    assert (given["particle_count"], given["rng_seed"]) == (99, 5)
    assert given["process_heading_noise_rad"] == default["process_heading_noise_rad"]


@pytest.mark.parametrize("text, message", [
    ('{"particle_cont": 10}', "particle_cont: not a LocalizationConfig field"),
    ('{"particle_count": "10"}', "particle_count: must be an integer"),
    ('{"observation_injection_ratio": 1.5}', "observation_injection_ratio: 1.5 is out of range"),
    ("[1, 2]", "must be a JSON object"),
])
def test_the_simulator_names_the_bad_key_of_its_configuration_file(tmp_path, text, message):
    file = tmp_path / "bad.json"
    file.write_text(text)
    with pytest.raises(ConfigError, match=message):
        localization_config(1, file)
    done = subprocess.run([sys.executable, "-m", "velmor.sim", "--config", str(file),
                           "--duration", "0.1", "--out", ""], capture_output=True, text=True,
                          cwd=tmp_path, timeout=120)
    assert done.returncode == 2
    assert message.split(":")[0] in done.stderr and "bad.json" in done.stderr


def run_tune(tmp_path, *args):
    return subprocess.run([sys.executable, "-m", "velmor.tune", *args], capture_output=True,
                          text=True, cwd=tmp_path, timeout=600)


def test_the_command_line_runs_end_to_end_and_writes_its_files(tmp_path):
    done = run_tune(tmp_path, "--seeds", "1", "--held-out-seeds", "2-3", "--duration", "1",
                    "--trials", "6", "--population", "5", "--workers", "2", "--quiet",
                    "--out", "out", "--bound", "particle_count=32:96")
    assert done.returncode == 0, done.stderr
    out = tmp_path / "out"
    for name in ("table.txt", "trials.csv", "report.json", "config.json", "tune.png"):
        assert (out / name).stat().st_size > 0, name
    assert "held out (2)" in done.stdout and "dead reckoning" in done.stdout
    report = json.loads((out / "report.json").read_text())
    assert report["trials"] == 6 and len(report["candidates"]) >= 2
    assert len((out / "trials.csv").read_text().splitlines()) == 7
    chosen = next(c for c in report["candidates"]
                  if c["label"] == report["recommended"]["label"])
    assert json.loads((out / "config.json").read_text()) == chosen["config"]
    assert "recommended: " in done.stdout
    if chosen["trial"] is not None:  # the starting configuration may lie outside the bounds
        assert 32 <= load_config(out / "config.json").particle_count <= 96
    best = chosen
    # The simulator repeats the recommended configuration's figures from the file.
    sim = subprocess.run([sys.executable, "-m", "velmor.sim", "--config", str(out / "config.json"),
                          "--seed", "2", "--duration", "1", "--out", "", "--json", "s.json"],
                         capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert sim.returncode == 0, sim.stderr
    summary = json.loads((tmp_path / "s.json").read_text())
    assert summary["estimate"]["position_rmse_cm"] == pytest.approx(
        best["held_out_cases"][0]["position_rmse_cm"], rel=0, abs=0)


def test_the_estimator_is_tuned_over_scenarios_and_the_simulator_repeats_it(tmp_path):
    done = run_tune(tmp_path, "--estimator", "--scenario", "camera", "--scenario", "nominal",
                    "--search", "noise", "--search", "recovery",
                    "--seeds", "1", "--held-out-seeds", "2", "--duration", "1", "--trials", "5",
                    "--workers", "1", "--quiet", "--no-plot", "--out", "out")
    assert done.returncode == 0, done.stderr
    assert "tuning (2)" in done.stdout
    report = json.loads((tmp_path / "out" / "report.json").read_text())
    chosen = next(c for c in report["candidates"]
                  if c["label"] == report["recommended"]["label"])
    assert {"edge_sigma_cm", "recovery_radius_m"} <= set(chosen["config"])
    written = json.loads((tmp_path / "out" / "config.json").read_text())["options"]
    assert {k: written[k] for k in chosen["config"]} == chosen["config"]
    sim = subprocess.run([sys.executable, "-m", "velmor.sim", "--estimator-config",
                          str(tmp_path / "out" / "config.json"), "--scenario", "camera",
                          "--seed", "2", "--duration", "1", "--out", "", "--json", "s.json"],
                         capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert sim.returncode == 0, sim.stderr
    summary = json.loads((tmp_path / "s.json").read_text())
    assert summary["filter"] == "estimator"
    assert summary["estimate"]["position_rmse_cm"] == pytest.approx(
        chosen["held_out_cases"][0]["position_rmse_cm"], rel=0, abs=0)
    logs = run_tune(tmp_path, "--estimator", "--log", "any.mcap", "--quiet")
    assert logs.returncode == 2 and "simulated cases only" in logs.stderr
    unpicked = run_tune(tmp_path, "--search", "ranges", "--quiet")
    assert unpicked.returncode == 2 and "needs --estimator" in unpicked.stderr


def test_a_recorded_log_with_truth_is_a_tuning_case(tmp_path):
    pytest.importorskip("velmor.record")
    log = tmp_path / "run.mcap"
    done = subprocess.run([sys.executable, "-m", "velmor.sim", "--seed", "4", "--duration", "1",
                           "--out", "", "--record", str(log)], capture_output=True, text=True,
                          cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    from velmor.tune import LogCase, score
    from velmor.tune.sources import check_log

    case = check_log(str(log))
    recorded = score(case, {})
    assert 0.0 <= recorded.position_rmse_cm < 20.0
    assert score(case, {}) == recorded  # a replay is exact for its inputs
    assert score(case, {"observation_injection_ratio": 0.0}) != recorded
    result = search(make_space(), [case], [], POOR_START, trials=5, population=5, seed=2,
                    progress=False, evaluator=Evaluator(1))
    assert len(result.trials) == 5 and result.best.tuning[0].odometry_position_rmse_cm is None
    assert isinstance(result.tuning_cases[0], LogCase)


def _result(starting_held, trials_held, held_out=True):
    """A search whose candidates score objective values: (tuning, held out) per candidate."""
    def scores(values):
        return [Score(v, 0.0) for v in values]

    candidates = [Candidate("starting", dict(POOR_START), None, scores([5.0]),
                            scores([starting_held] if held_out else []))]
    for k, held in enumerate(trials_held):
        values = {**POOR_START, "particle_count": 100 + k}
        candidates.append(Candidate("best" if k == 0 else f"best #{k + 1}", values, 10 + k,
                                    scores([4.0 + k * 0.1]), scores([held] if held_out else [])))
    return SearchResult(make_space(), cases([1]), cases([2]) if held_out else [], 1.0, 1, [],
                        candidates, "")


@pytest.mark.parametrize("starting_held, trials_held, held_out, chosen, says", [
    (3.0, [2.5, 2.0], True, "best", "the best trial, better than the starting"),
    (3.0, [3.5, 2.9], True, "best #2", "the better ones did not generalise"),
    (3.0, [3.5, 3.2], True, "starting", "no trial beat it on the held-out cases (best 3.200"),
    (3.0, [3.0], True, "starting", "no trial beat it"),
    (3.0, [9.0], False, "best", "no held-out cases"),
])
def test_the_recommendation_never_loses_to_the_start_on_the_held_out_cases(
        starting_held, trials_held, held_out, chosen, says):
    result = _result(starting_held, trials_held, held_out)
    recommendation = recommend(result)
    assert recommendation.candidate.label == chosen
    assert says in recommendation.reason
    assert f"recommended: {recommendation.reason}" in format_table(result)
    assert to_json(result)["recommended"]["label"] == chosen
