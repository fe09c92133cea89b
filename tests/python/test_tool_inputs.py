"""Bad inputs to the command-line tools, as a new user types them: each is refused before any
work starts with one line on stderr and exit status 2, no traceback, and nothing written."""

import subprocess
import sys

import pytest

from velmor.tune.search import Evaluator, TrialError
from velmor.tune.sources import SimCase

SEED_LIMIT = str(2**32)


@pytest.fixture
def workdir(tmp_path):
    (tmp_path / "broken.json").write_text("[[0.1, 0.2],")
    (tmp_path / "broken.ftmap.json").write_text('{"format": "flowchart-table-map",')
    (tmp_path / "flat.ftmap.json").write_text(
        '{"format": "flowchart-table-map", "version": 1, "table": {"widthCm": 300, "heightCm": 0}}')
    (tmp_path / "config.json").write_text('{"particle_count": -5}')
    (tmp_path / "a-file").write_text("")
    (tmp_path / "a-folder").mkdir()
    (tmp_path / "cut.mcap").write_bytes(b"\x89MCAP0\r\n\x01")  # cut short in its header
    return tmp_path


def run_tool(module, args, cwd):
    return subprocess.run([sys.executable, "-m", module, *args], capture_output=True, text=True,
                          cwd=cwd, timeout=120)


def assert_refused(done, name, message, folder, before):
    assert done.returncode == 2, done.stdout + done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith(f"{name}: error: ") and message in lines[0]
    assert "Traceback" not in done.stderr and done.stdout == ""
    assert sorted(p.name for p in folder.iterdir()) == before


SIM = [
    (["--seed", "-1"], "seed must be an integer in [0, 4294967295], not -1"),
    (["--seed", SEED_LIMIT], "not 4294967296"),
    (["--seed", "seven"], "expected an integer seed"),
    (["--out", "o.txt"], "cannot write a picture as '.txt'"),
    (["--out", "a-file/x.png"], "a-file is not a folder"),
    (["--json", "a-file/x.json"], "a-file is not a folder"),
    (["--out", "same.png", "--json", "same.png"], "must name different files"),
    (["--map", "nosuch/x.ftmap.json"], "table map file nosuch/x.ftmap.json does not exist"),
    (["--map", "no-such-table"], "no table map 'no-such-table' found"),
    (["--map", "broken.ftmap.json"], "cannot load table map"),
    (["--map", "flat.ftmap.json"], "flat.ftmap.json: table.heightCm must be a number of cm above 0"),
    (["--route", "broken.json"], "is not valid JSON"),
    (["--route", "missing.json"], "cannot read route missing.json"),
    (["--duration", "0"], "duration must be a number of seconds"),
    (["--config", "config.json"], "particle_count: -5 is out of range"),
    (["--config", "missing.json"], "missing.json: cannot read"),
    (["--record", "a-file/run.mcap"], "a-file is not a folder"),
    (["--odometry-errors", "distance_scale=5"], "distance_scale must be a number in [0.5, 2]"),
    (["--odometry-errors", "curvature"], "expected FIELD=NUMBER"),
    (["--odometry-errors", "wheels=2"], "unknown odometry error 'wheels'"),
    (["--calibration", "missing.json"], "missing.json: cannot read"),
    (["--calibration", "config.json"], "not an odometry calibration"),
]

REPLAY = [
    (["missing.mcap"], "cannot open recording"),
    (["a-folder"], "cannot read recording 'a-folder': it is a folder, not a file"),
    (["missing.mcap", "--limit", "max_particles=many"], "expected a number of 0 or more"),
    (["missing.mcap", "--set", "particle_count=lots"], "particle_count: must be an integer"),
    (["missing.mcap", "--config", "config.json"], "particle_count: -5 is out of range"),
    (["missing.mcap", "--plot", "o.txt"], "cannot write a picture as '.txt'"),
    (["missing.mcap", "--json", "a-file/r.json"], "a-file is not a folder"),
    ([], "the following arguments are required: LOG"),
]

CALIBRATE = [
    (["missing.mcap"], "cannot open recording"),
    (["a-folder"], "cannot read recording 'a-folder': it is a folder, not a file"),
    (["missing.mcap", "--plot", "o.txt"], "cannot write a picture as '.txt'"),
    (["missing.mcap", "--out", "a-file/c.json"], "a-file is not a folder"),
    (["missing.mcap", "--refine", "config.json"], "not an odometry calibration"),
    ([], "the following arguments are required: LOG"),
]

TUNE = [
    (["--map", "nosuch"], "no table map 'nosuch' found"),
    (["--map", "nosuch/nosuch.ftmap.json"], "does not exist"),
    (["--map", "flat.ftmap.json"], "table.heightCm must be a number of cm above 0"),
    (["--route", "broken.json"], "is not valid JSON"),
    (["--seed", "-1"], "seed must be an integer"),
    (["--seeds", f"1,{SEED_LIMIT}"], "seeds must lie in [0, 4294967295]"),
    (["--seeds", "1-2", "--held-out-seeds", "2-3"], "both tuned on and held out"),
    (["--trials", "0"], "--trials must be at least 1"),
    (["--duration", "-1"], "--duration must be in"),
    (["--start", "config.json"], "particle_count: -5 is out of range"),
    (["--log", "missing.mcap"], "missing.mcap"),
    (["--log", "a-folder"], "cannot read recording 'a-folder': it is a folder, not a file"),
    (["--log", "cut.mcap"], "cut.mcap: truncated: the file is cut short at byte offset 8"),
    (["--out", "a-file"], "a-file exists and is not a folder"),
    (["--bound", "bogus=1:2"], "bogus: not a searched field"),
    (["--heading-weight", "nan"], "--heading-weight must be a number of 0 or more"),
    (["--log", "missing.mcap", "--score", "truth-free"], "missing.mcap"),
]


@pytest.mark.parametrize("module, name, args, message",
                         [("velmor.sim", "velmor.sim", a, m) for a, m in SIM]
                         + [("velmor.replay", "velmor.replay", a, m) for a, m in REPLAY]
                         + [("velmor.calibrate", "velmor.calibrate", a, m)
                            for a, m in CALIBRATE]
                         + [("velmor.tune", "velmor.tune", ["--out", "out", "--quiet", *a], m)
                            for a, m in TUNE],
                         ids=[f"sim {' '.join(a)}" for a, _ in SIM]
                         + [f"replay {' '.join(a)}" for a, _ in REPLAY]
                         + [f"calibrate {' '.join(a)}" for a, _ in CALIBRATE]
                         + [f"tune {' '.join(a)}" for a, _ in TUNE])
def test_a_bad_input_is_one_line_and_changes_nothing(workdir, module, name, args, message):
    before = sorted(p.name for p in workdir.iterdir())
    if module == "velmor.sim":
        args = ["--duration", "0.5", *args] if "--duration" not in args else args
    done = run_tool(module, args, workdir)
    assert_refused(done, name, message, workdir, before)


def test_a_failing_run_in_a_worker_is_one_error_naming_its_case():
    # The command line checks its cases first; a case that fails anyway comes back as one
    # message, not as the worker's traceback.
    with Evaluator(2) as pool, pytest.raises(TrialError, match="seed 3: no table map 'nosuch'"):
        pool.map([(SimCase(3, 0.5, map="nosuch"), {})])
