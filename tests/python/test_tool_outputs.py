"""What the tools write and where: every output is checked before the work starts and no
folder the user did not name is made; Ctrl-C during a search keeps the trials finished; a
tool started by an interpreter without its modules says which one to use; the demo compares
both filters on one world."""

import csv
import json
import os
import re
import signal
import subprocess
import sys

import pytest

from velmor import _cli
from velmor.sim import SimConfig, run


def tool(module, args, cwd, env=None, python=sys.executable):
    return subprocess.run([python, "-m", module, *args], capture_output=True, text=True,
                          cwd=cwd, env=env, timeout=120)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("recording") / "run.mcap"
    run(SimConfig(duration=2.0, record=path))
    return path


# Outputs a run cannot write: refused at once, with the option named, and nothing made.
UNWRITABLE = [
    ("velmor.tune", ["--out", "/proc/velmor-out"], "--out: cannot create /proc/velmor-out"),
    ("velmor.sim", ["--out", "/nonexistent/dir/x.png"], "there is no folder /nonexistent"),
    ("velmor.sim", ["--json", "/proc/x.json"], "--json: cannot create /proc/x.json"),
    ("velmor.sim", ["--record", "../outside/deeper/run.mcap"], "there is no folder"),
    ("velmor.replay", ["RECORDING", "--plot", "/nonexistent/dir/x.png"],
     "--plot: cannot create /nonexistent/dir/x.png: there is no folder /nonexistent"),
    ("velmor.replay", ["RECORDING", "--json", "/proc/r.json"], "--json: cannot create"),
    ("velmor.calibrate", ["RECORDING", "--out", "/nonexistent/dir/c.json"], "there is no folder"),
    ("velmor.calibrate", ["RECORDING", "--plot", "/proc/c.png"], "--plot: cannot create"),
]


@pytest.mark.parametrize("module, args, message", UNWRITABLE,
                         ids=[f"{m} {' '.join(a)}" for m, a, _ in UNWRITABLE])
def test_an_unwritable_output_is_refused_before_the_work(module, args, message, recording,
                                                         tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    args = [str(recording) if a == "RECORDING" else a for a in args]
    if module == "velmor.tune":
        args += ["--seeds", "1", "--held-out-seeds", "none", "--duration", "0.5", "--trials",
                 "2", "--quiet", "--workers", "1"]
    if module == "velmor.sim":
        args += ["--duration", "0.5"]
    done = tool(module, args, work)
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stderr.count("\n") == 1 and message in done.stderr, done.stderr
    assert done.stdout == ""
    assert sorted(tmp_path.rglob("*")) == [work] and not os.path.exists("/nonexistent")


@pytest.mark.parametrize("path, folder, problem", [
    ("out/deeper/x.png", False, None),  # under the current folder: made for the user
    ("x.png", False, None),
    ("tune-out", True, None),
    ("/nonexistent/dir/x.png", False, "there is no folder /nonexistent"),
    ("../up/x.png", False, None),  # one folder, beside an existing one
    ("../up/deeper/x.png", False, "there is no folder"),
    ("/proc/tune-out", True, "cannot create /proc/tune-out"),
    ("/proc/x.png", False, "cannot create /proc/x.png"),
    ("a-file/x.png", False, "a-file is not a folder"),
    ("a-file", True, "a-file exists and is not a folder"),
    (".", False, ". is a folder, not a file"),
])
def test_output_problems(path, folder, problem, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a-file").write_text("")
    found = _cli.output_problem(path, folder=folder)
    assert (found is None) if problem is None else (problem in (found or "")), found
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a-file"]  # the check made nothing


def test_ctrl_c_during_a_search_keeps_the_finished_trials(tmp_path):
    # Interrupted as a terminal does: SIGINT to the whole process group, workers included.
    search = subprocess.Popen(
        [sys.executable, "-m", "velmor.tune", "--seeds", "1-2", "--held-out-seeds", "none",
         "--duration", "2", "--trials", "2000", "--population", "5", "--workers", "2",
         "--out", "out"],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    seen = b""
    try:
        while True:  # until the progress bar shows two generations' runs done
            chunk = os.read(search.stderr.fileno(), 4096)
            assert chunk, "the search ended before it was interrupted: " + seen.decode()
            seen += chunk
            counts = re.findall(rb"\| *(\d+)/\d+ ", seen)
            if counts and int(counts[-1]) >= 20:
                break
        os.killpg(search.pid, signal.SIGINT)
        out, err = search.communicate(timeout=60)
    finally:
        if search.poll() is None:
            os.killpg(search.pid, signal.SIGKILL)
            search.wait()
    err = (seen + err).decode()
    assert search.returncode == 130, err
    assert "Traceback" not in err and "KeyboardInterrupt" not in err, err
    last = err.replace("\r", "\n").strip().splitlines()[-1]
    assert re.fullmatch(r"velmor\.tune: interrupted after \d+ trials: kept in out/trials\.csv "
                        r"\(best objective [\d.]+, trial \d+\)", last), last
    with open(tmp_path / "out" / "trials.csv", newline="") as stream:
        rows = list(csv.DictReader(stream))
    # Trials are kept a generation (population 5) at a time; the first had finished.
    assert len(rows) >= 5 and len(rows) == int(last.split()[3])
    assert all(float(row["objective"]) > 0 for row in rows)
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["trials.csv"]


def test_a_tool_under_an_interpreter_without_its_modules_names_the_one_to_use(tmp_path):
    # A bare virtual environment's Python 3.11 imports the package but has no numpy.
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    done = tool("velmor.sim", ["--help"], tmp_path, python=str(venv / "bin" / "python3"))
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert done.stderr.startswith("velmor.sim: error: this Python (") and "has no numpy" in \
        done.stderr and f"{_cli.DEBIAN_PYTHON} -m velmor.sim" in done.stderr
    # The library itself still imports there: only the tools need numpy.
    library = subprocess.run([str(venv / "bin" / "python3"), "-c",
                              "import velmor.localization"], capture_output=True, text=True)
    assert library.returncode == 0, library.stderr


def test_the_comparison_drives_both_filters_on_one_world(tmp_path):
    done = tool("velmor.sim", ["--compare", "--duration", "3", "--out", "both.png", "--json",
                               "both.json"], tmp_path)
    assert done.returncode == 0, done.stderr
    summary = json.loads((tmp_path / "both.json").read_text())
    alone = run(SimConfig(duration=3.0)).summary
    assert summary["filter"] == "localization" and summary["estimate"] == alone["estimate"]
    other = summary["estimator_run"]
    assert other["filter"] == "estimator" and "recommended" in other["options_source"]
    assert ["filter", "estimator", "odometry"] in [line.split() for line in done.stdout.splitlines()]
    row = next(line for line in done.stdout.splitlines() if line.startswith("position RMSE"))
    assert [float(v) for v in row.split()[-3:]] == pytest.approx(
        [summary["estimate"]["position_rmse_cm"], other["estimate"]["position_rmse_cm"],
         summary["odometry"]["position_rmse_cm"]], abs=0.006)
    assert (tmp_path / "both.png").stat().st_size > 10_000


@pytest.mark.parametrize("args, message", [
    (["--compare", "--realtime"], "leave out --realtime"),
    (["--compare", "--serve", "0"], "leave out --serve"),
])
def test_the_comparison_refuses_what_it_cannot_compare(args, message, tmp_path):
    done = tool("velmor.sim", args, tmp_path)
    assert done.returncode == 2 and message in done.stderr and list(tmp_path.iterdir()) == []
