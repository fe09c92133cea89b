"""Property tests: whatever a configuration file, assignment or command line holds, the tools
answer with a result or their own error, never another exception or a traceback."""

from __future__ import annotations

import contextlib
import io
import json
import math
import signal
import string
import tempfile
from pathlib import Path

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, example, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from velmor import config as vc  # noqa: E402
from velmor.localization import LocalizationConfig  # noqa: E402

SETTINGS = settings(max_examples=50, deadline=None, derandomize=True,
                    suppress_health_check=[HealthCheck.too_slow])

FIELD_NAMES = list(vc.FIELDS)
keys = st.one_of(st.sampled_from(FIELD_NAMES), st.text(max_size=12))
numbers = st.one_of(st.integers(), st.floats(), st.sampled_from([0, -1, 1, 2**32, 2**64, 1e308]))
json_values = st.recursive(
    st.one_of(st.none(), st.booleans(), numbers, st.text(max_size=8)),
    lambda inner: st.one_of(st.lists(inner, max_size=3),
                            st.dictionaries(keys, inner, max_size=3)),
    max_leaves=12)
config_objects = st.dictionaries(keys, json_values, max_size=6)


def assert_valid(config: LocalizationConfig) -> None:
    for key, value in vc.config_to_dict(config).items():
        field = vc.FIELDS[key]
        assert isinstance(value, field.kind) and not isinstance(value, bool), key
        assert math.isfinite(value) and field.low <= value <= field.high, key


@SETTINGS
@given(values=st.one_of(config_objects, json_values))
def test_config_from_dict_gives_a_valid_config_or_config_error(values):
    try:
        config = vc.config_from_dict(values)
    except vc.ConfigError as error:
        assert str(error) and "\n" not in str(error)
    else:
        assert_valid(config)


@SETTINGS
@given(text=st.one_of(
    st.builds(lambda v: json.dumps(v, allow_nan=True), st.one_of(config_objects, json_values)),
    st.text(max_size=40),
    st.binary(max_size=40),
    st.sampled_from(["[" * 100_000, "[" * 100_000 + "]" * 100_000,
                     "{\"rng_seed\": " + "9" * 5000 + "}", "\ufeff{}", ""])))
def test_config_files_load_or_raise_config_error(text):
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "config.json"
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(text, encoding="utf-8")
        for read in (vc.read_config_values, vc.load_config):
            try:
                result = read(path)
            except vc.ConfigError as error:
                assert str(error).startswith(str(path)) and "\n" not in str(error)
            else:
                if isinstance(result, LocalizationConfig):
                    assert_valid(result)


@SETTINGS
@given(text=st.one_of(
    st.builds(lambda k, v: f"{k}={v}", keys,
              st.one_of(numbers.map(str), st.text(max_size=10),
                        st.sampled_from(["0x10", "1_000", " 7 ", "nan", "-inf", "9" * 5000]))),
    st.text(max_size=30)))
def test_assignments_parse_or_raise_config_error(text):
    try:
        key, value = vc.parse_assignment(text)
    except vc.ConfigError as error:
        assert str(error) and "\n" not in str(error)
    else:
        assert_valid(vc.config_from_dict({key: value}))


# Command lines. Each tool's options, with values from the awkward end; a run that the
# arguments happen to allow is kept short by the leading options, and a hang is a failure.
class Hung(Exception):
    pass


def _alarm(signum, frame):
    raise Hung()


TOKENS = st.one_of(
    st.sampled_from(["", "-", "--", "nan", "inf", "-inf", "-1", "0", "1e308", "0x10", "abc",
                     "/", "/nonexistent/file", "/dev/null", "=", "x=1", "particle_count=0",
                     "particle_count=nan", "rng_seed=-1", "--help"]),
    st.text(alphabet=string.printable, max_size=12))


def run_main(main, argv, seconds=20):
    """main(argv)'s exit code and stderr, raising Hung when it runs past `seconds`."""
    err = io.StringIO()
    previous = signal.signal(signal.SIGALRM, _alarm)
    signal.alarm(seconds)
    try:
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
            try:
                code = main(argv)
            except SystemExit as exit_:
                code = exit_.code
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)
    return code, err.getvalue()


def tool_argv(options):
    return st.lists(st.one_of(st.sampled_from(options), TOKENS), max_size=6)


def check_command_line(main, prefix, argv, folder):
    full = [a.replace("{out}", folder) for a in prefix] + argv
    with contextlib.chdir(folder):  # random arguments name output files too
        code, err = run_main(main, full)
    assert "Traceback" not in err
    if code not in (0, None):
        # argparse echoes a bad argument as given, line breaks and all, so look for the
        # error line rather than the last one.
        assert "error: " in err, (full, err)


@settings(max_examples=25, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.too_slow])
@given(argv=tool_argv(["--map", "--route", "--seed", "--duration", "--odometry-error",
                       "--config", "--record", "--json", "--out"]))
def test_sim_command_line(argv):
    from velmor.sim.cli import main

    with tempfile.TemporaryDirectory() as folder:
        check_command_line(main, ["--duration", "0.2", "--out", "{out}/sim.png"], argv, folder)


@SETTINGS
@given(argv=tool_argv(["--set", "--config", "--plot", "--json", "--no-progress"]))
def test_replay_command_line(argv):
    from velmor.replay.cli import main

    log = str(Path(__file__).resolve().parents[2] /
              "modules/libdrom-recording/tests/data/x86_64_recording.mcap")
    with tempfile.TemporaryDirectory() as folder:
        check_command_line(main, [log, "--no-progress"], argv, folder)


# A table it cannot find (--map '') once ended in a traceback from the simulator.
@settings(max_examples=25, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.too_slow])
@example(argv=["--map", ""])
@given(argv=tool_argv(["--seeds", "--held-out-seeds", "--duration", "--map", "--route",
                       "--odometry-error", "--log", "--held-out-log", "--trials",
                       "--population", "--seed", "--heading-weight", "--bound", "--start",
                       "--keep", "--out"]))
def test_tune_command_line(argv):
    from velmor.tune.cli import main

    with tempfile.TemporaryDirectory() as folder:
        check_command_line(main, ["--workers", "1", "--trials", "2", "--seeds", "1", "--duration",
                                  "0.2", "--quiet", "--no-plot", "--out", "{out}/tune"],
                           argv, folder)
