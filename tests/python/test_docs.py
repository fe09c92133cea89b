"""The documentation's examples run as written from any folder, its generated parts cover the
code, and its link check finds broken local links."""

import os
import re
import runpy
import shutil
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parents[2] / "docs"
EXAMPLES = sorted((DOCS / "examples").glob("*.py"))


def load(name, path):
    """The file's names as attributes, run as a module called name."""
    return types.SimpleNamespace(**runpy.run_path(str(path), run_name=name))


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda p: p.name)
def test_example_runs_from_a_scratch_folder(example, tmp_path):
    # Without the tables folder: an example must find what it needs through the package.
    env = {k: v for k, v in os.environ.items() if k != "VELMOR_TABLES_DIR"}
    done = subprocess.run([sys.executable, str(example)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert list(tmp_path.iterdir()) == [], "an example left files behind"


def test_every_example_is_shown_on_a_page():
    pages = "".join(p.read_text() for p in DOCS.rglob("*.rst"))
    for example in EXAMPLES:
        assert f"examples/{example.name}" in pages or f"``{example.name}``" in pages, example.name


def test_generated_field_table_lists_every_field_with_its_default():
    from velmor.filter import CONFIG_FIELDS
    from velmor.localization import LocalizationConfig

    gen = load("libdrom_docs", DOCS / "_ext" / "libdrom_docs.py")
    table = gen.config_field_table()
    rows = table.split("   * - ")[2:]
    assert [row.split("``")[1] for row in rows] == [f.name for f in CONFIG_FIELDS]
    row = rows[[f.name for f in CONFIG_FIELDS].index("particle_count")]
    assert f"- {LocalizationConfig().particle_count}\n" in row


def test_reference_lists_every_module_and_header():
    gen = load("libdrom_docs", DOCS / "_ext" / "libdrom_docs.py")
    modules = gen.python_modules()
    for name in ["velmor.foundation", "velmor.hal", "velmor.map", "velmor.localization",
                 "velmor.filter", "velmor.record", "velmor.config", "velmor.sim",
                 "velmor.replay", "velmor.tune", "velmor.calibrate", "velmor.flightlog",
                 "velmor.innovations"]:
        assert name in modules
    headers = gen.cpp_headers(DOCS.parent)
    assert len(headers) >= 20
    reference = gen.cpp_reference(DOCS.parent)
    for header in headers:
        assert f"``{gen.cpp_include(header)}``" in reference


SITE = {
    "index.html": '<a href="guide.html#units">u</a><a href="https://example.org/x">x</a>'
                  '<img src="_images/sim.png">',
    "guide.html": '<h1 id="units">Units</h1><a href="#units">self</a><a href="sub/">sub</a>',
    "sub/index.html": '<a href="../index.html">up</a>',
    "_images/sim.png": "",
}


@pytest.mark.parametrize("page, html, expected", [
    ("index.html", None, []),
    ("extra.html", '<a href="missing.html">m</a>', ["extra.html: missing.html: no such file"]),
    ("extra.html", '<a href="guide.html#nowhere">n</a>',
     ["extra.html: guide.html#nowhere: no such anchor"]),
    ("extra.html", '<a href="#top">t</a>', ["extra.html: #top: no such anchor"]),
    ("extra.html", '<img src="_images/gone.png">', ["extra.html: _images/gone.png: no such file"]),
])
def test_link_check(tmp_path, page, html, expected):
    check = load("check_links", DOCS / "check_links.py")
    for name, text in SITE.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    if html is not None:
        (tmp_path / page).write_text(html)
    assert check.broken_links(tmp_path) == expected


# The shell commands the README and the guides show, run as written in a scratch folder of a
# checkout (its scripts/ and python/ folders) by a user whose first python3 is not Debian's.
ROOT = DOCS.parent
PAGES = [ROOT / "README.md", DOCS / "getting-started.rst", *sorted((DOCS / "guides").glob("*.rst"))]
MARKDOWN_SHELL = re.compile(r"^```(?:sh|bash|console)\n(.*?)^```", re.S | re.M)
RST_BLOCK = re.compile(r"^( *)(?:\.\. code-block:: (?:sh|bash|console)|.*::)\n\n((?:\1 +\S.*\n|\n)+)",
                       re.M)
COMMAND_START = ("scripts/", "velmor-", "/usr/bin/python3", "python3", "cmake", "ctest", "bench/")
# Commands not run here, and why; each must still be shown somewhere.
NOT_RUN = {
    "/usr/bin/python3.11 -m velmor.calibrate drive.mcap --gyro --json gyro.json":
        "needs a recording with a gyro channel: test_gyro.py runs the command on one",
    "bench/gyro --families held-out --worlds 1-10 --filter-seeds 1-5 --jobs 3":
        "a sweep over worlds: CPU minutes",
    "bench/gyro --families tuned --worlds 1-10 --filter-seeds 1-5 --jobs 3":
        "a sweep over worlds: CPU minutes",
    "scripts/demo": "scripts/test runs the demo itself, in a fresh build folder",
    "scripts/demo --seed 3 --out run.png": "scripts/test runs exactly this, from another folder",
    "scripts/test": "the test command itself",
    "/usr/bin/python3.11 -m pip install --no-build-isolation .":
        "the pip_install test installs the package into a fresh environment",
    "scripts/velmor tune --estimator --scenario nominal --scenario miscalibrated "
    "--scenario camera --seeds 1-4 --held-out-seeds 11-16 --trials 150 --workers 2 "
    "--out tune-estimator": "the search that found the recommended options: CPU minutes",
    "scripts/velmor tune --estimator --family shipped-tables --held-out-family generated-tables "
    "--held-out-family odd-sensors --seeds 1-4 --held-out-seeds 11-16 --out tune-worlds":
        "a search over drawn worlds: CPU minutes",
    "bench/accuracy --families all --seeds 1-10 --filter-seeds 1-5 --jobs 6 --scenario nominal "
    "--scenario miscalibrated --scenario slip --scenario push --scenario camera --scenario ranges "
    "--scenario ranges-push": "the guide's 1,750-run table: minutes on six cores",
    "bench/lidar_walls.py --worlds 10 --seeds 5 --strides 1,4,8 --jobs 3":
        "the lidar guide's 150 filter runs: a minute of CPU",
    "bench/run --lidar": "builds the optimised benchmarks and times every row",
    "bench/accuracy --seeds 1-10 --filter-seeds 1-5 --scenario lidar --scenario lidar-opponent "
    "--jobs 3 --estimator-config examples/estimator/lidar.json":
        "the lidar guide's 200 runs: a minute of CPU",
    "bench/recovery --worlds 1-10 --filter-seeds 1-5 --scenario lidar-push --scenario "
    "lidar-kidnap --jobs 3 --estimator-config examples/estimator/lidar.json":
        "the lidar guide's 100 recovery runs: a minute of CPU",
    "bench/lidar_confidence.py --scenario lidar-kidnap --jobs 3 "
    "--estimator-config examples/estimator/lidar.json": "50 kidnap runs: half a minute of CPU",
    "bench/accuracy --families all --seeds 1-10 --filter-seeds 1-5 --scenario lidar --scenario "
    "lidar-opponent --jobs 3 --estimator-config examples/estimator/lidar.json":
        "the lidar guide's 1,000-run table: minutes of CPU",
    "bench/accuracy --seeds 1-10 --filter-seeds 1-5 --scenario lidar-walls --jobs 3 "
    "--estimator-config examples/estimator/lidar-walls.json":
        "the lidar guide's 50 wall-model runs: a minute of CPU",
    "bench/accuracy --families all --seeds 1-10 --filter-seeds 1-5 --scenario lidar-walls "
    "--jobs 3 --estimator-config examples/estimator/lidar-walls.json":
        "the lidar guide's 250 wall-model runs: minutes of CPU",
}
# What the commands name as the user's own files: recordings with a ground-truth channel and
# fixes (as the simulator writes them) and a configuration file.
RECORDINGS = {"match-11.mcap": 11, "match-12.mcap": 12, "match-13.mcap": 13, "a.mcap": 1,
              "b.mcap": 2, "c.mcap": 3, "run.mcap": 4}


def shell_commands(page):
    """The commands of a page's shell blocks in order, continuation lines joined."""
    text = page.read_text(encoding="utf-8")
    if page.suffix == ".md":
        blocks = [m.group(1) for m in MARKDOWN_SHELL.finditer(text)]
    else:
        blocks = [textwrap.dedent(m.group(2)) for m in RST_BLOCK.finditer(text)]
    commands = []
    for block in blocks:
        joined = block.replace("\\\n", " ")
        for line in joined.splitlines():
            line = re.sub(r"\s+#\s.*$", "", line).strip()
            line = re.sub(r"\s+", " ", line)
            if line.startswith(COMMAND_START):
                commands.append(line)
    return commands


def test_the_pages_show_commands_and_every_skipped_one_is_still_shown():
    shown = [c for page in PAGES for c in shell_commands(page)]
    assert len(shown) >= 15
    assert sorted(set(NOT_RUN) - set(shown)) == []


@pytest.fixture(scope="module")
def user_files(tmp_path_factory):
    from velmor.sim import SimConfig, run

    folder = tmp_path_factory.mktemp("user-files")
    for name, seed in RECORDINGS.items():
        run(SimConfig(seed=seed, duration=5.0, record=folder / name))
    (folder / "tuning.json").write_text('{"particle_count": 64}\n')
    return folder


@pytest.fixture(scope="module")
def other_python_first(tmp_path_factory):
    """An environment whose first python3 is a Python 3.11 without numpy (a bare virtual
    environment), with nothing of the package's set: no PYTHONPATH, no tables folder."""
    import velmor

    build = Path(velmor.__file__).resolve().parents[2]
    if not (build / "python" / "package.stamp").is_file():
        pytest.skip(f"velmor is not imported from a build folder of the checkout ({build})")
    venv = tmp_path_factory.mktemp("other-python")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PYTHON", "VELMOR_", "VIRTUAL_ENV"))}
    env["PATH"] = f"{venv / 'bin'}{os.pathsep}{env.get('PATH', '')}"
    env["VELMOR_BUILD_DIR"] = str(build)
    probe = subprocess.run(["python3", "-c", "import numpy"], env=env, capture_output=True)
    assert probe.returncode != 0, "the first python3 of the test's PATH has numpy"
    return env


@pytest.mark.parametrize("page", [p for p in PAGES if shell_commands(p)],
                         ids=lambda p: str(p.relative_to(ROOT)))
def test_every_shown_command_runs_as_written(page, tmp_path, user_files, other_python_first):
    for name in ("scripts", "python"):
        (tmp_path / name).symlink_to(ROOT / name)
    for source in user_files.iterdir():
        shutil.copy(source, tmp_path / source.name)
    for command in shell_commands(page):
        if command in NOT_RUN:
            continue
        done = subprocess.run(["bash", "-c", command], cwd=tmp_path, env=other_python_first,
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0 and "Traceback" not in done.stderr, (
            f"{page.name}: `{command}` exited with {done.returncode}:\n{done.stderr[-3000:]}")


def test_the_whole_programs_output_is_the_one_shown(tmp_path):
    # The page shows one run's output; another run differs only in its figures.
    page = (DOCS / "getting-started.rst").read_text(encoding="utf-8")
    shown = page.split("robot_with_estimator.py", 1)[1].split(".. code-block:: text\n\n", 1)[1]
    shown = textwrap.dedent(shown.split("\n\n", 1)[0])
    done = subprocess.run([sys.executable, str(DOCS / "examples" / "robot_with_estimator.py")],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr

    def shape(text):
        text = re.sub(r"sure enough to grab the element|drive on and look again", "VERDICT", text)
        return [re.sub(r"\d+", "N", line) for line in text.strip().splitlines()]

    assert shape(done.stdout) == shape(shown)
    matched, compared = map(int, re.search(r"replayed (\d+) of (\d+)", done.stdout).groups())
    assert matched == compared > 0
