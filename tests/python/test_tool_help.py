"""Every command a user can ask for --help answers it: the package's tools and each of their
subcommands, the console scripts the package installs, the benchmark scripts and the set-up
and check scripts. Help prints and exits 0, without a traceback and without doing the work (no
build, no install)."""

import os
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

from conftest import REPO_ROOT

TOOLS = ["velmor.sim", "velmor.replay", "velmor.tune", "velmor.calibrate"]
SCRIPTS = sorted(p for p in (REPO_ROOT / "scripts").iterdir()
                 if p.is_file() and os.access(p, os.X_OK))
BENCH = sorted(p for p in (REPO_ROOT / "bench").iterdir()
               if p.is_file() and p.suffix not in (".cpp", ".txt")
               and (p.suffix == ".py" or os.access(p, os.X_OK)))
# What a script's --help must never reach for: building and installing.
TRIPWIRES = ["cmake", "ctest", "ninja", "apt-get", "sudo", "npm", "dpkg", "dpkg-query", "pip"]


def console_scripts():
    project = tomllib.loads((REPO_ROOT / "pyproject.toml").read_text())["project"]
    return sorted(project["scripts"].items())


def subcommands(help_text):
    """The argparse subcommands a help text lists under its positional arguments."""
    section = help_text.split("positional arguments:", 1)[-1].split("\n\n", 1)[0]
    match = re.search(r"^\s+\{([\w,-]+)\}", section, re.M)
    return match.group(1).split(",") if match and "positional arguments:" in help_text else []


@pytest.fixture(scope="module")
def guarded_env(tmp_path_factory):
    """The environment with a PATH on which every build or install tool records its call and
    fails, and VELMOR_BUILD_DIR naming the build the tests import."""
    import velmor

    folder = tmp_path_factory.mktemp("tripwires")
    calls = folder / "calls.log"
    for name in TRIPWIRES:
        tool = folder / name
        tool.write_text(f'#!/bin/sh\necho "{name} $*" >> "{calls}"\nexit 97\n')
        tool.chmod(0o755)
    env = dict(os.environ, PATH=f"{folder}{os.pathsep}{os.environ.get('PATH', '')}")
    env["VELMOR_BUILD_DIR"] = str(Path(velmor.__file__).resolve().parents[2])
    return env, calls


def ask_for_help(command, env):
    done = subprocess.run([*command, "--help"], capture_output=True, text=True, env=env,
                          cwd=REPO_ROOT, timeout=120)
    shown = " ".join(map(str, command))
    assert done.returncode == 0, f"{shown} --help: exit {done.returncode}\n{done.stderr}"
    assert "Traceback" not in done.stderr, f"{shown} --help:\n{done.stderr}"
    assert done.stdout.strip(), f"{shown} --help printed nothing"
    return done.stdout


def help_of_every_subcommand(command, env):
    text = ask_for_help(command, env)
    for name in subcommands(text):
        ask_for_help([*command, name], env)
    return text


@pytest.mark.parametrize("module", TOOLS)
def test_a_tool_and_its_subcommands_answer_help(module, guarded_env):
    text = help_of_every_subcommand([sys.executable, "-m", module], guarded_env[0])
    assert text.startswith("usage: ")


@pytest.mark.parametrize("name, entry", console_scripts(), ids=[n for n, _ in console_scripts()])
def test_a_console_script_answers_help(name, entry, guarded_env):
    module, function = entry.split(":")
    # As the installed script runs it: its name in argv[0], the entry point called.
    launcher = (f"import sys; sys.argv[0] = {name!r}; from {module} import {function}; "
                f"sys.exit({function}())")
    text = help_of_every_subcommand([sys.executable, "-c", launcher], guarded_env[0])
    assert text.startswith("usage: ")


@pytest.mark.parametrize("script", BENCH, ids=lambda p: f"bench/{p.name}")
def test_a_benchmark_script_answers_help(script, guarded_env):
    env, calls = guarded_env
    command = [str(script)] if os.access(script, os.X_OK) else [sys.executable, str(script)]
    help_of_every_subcommand(command, env)
    assert not calls.exists(), calls.read_text()


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: f"scripts/{p.name}")
def test_a_project_script_answers_help_without_doing_its_work(script, guarded_env):
    env, calls = guarded_env
    ask_for_help([str(script)], env)
    assert not calls.exists(), f"scripts/{script.name} --help ran: {calls.read_text()}"


@pytest.mark.parametrize("tool", ["sim", "replay", "tune", "calibrate"])
def test_the_launcher_runs_a_tool_with_debians_python(tool, guarded_env, tmp_path):
    # Whatever python3 comes first on PATH (here one without numpy) the launcher's tool runs.
    bare = tmp_path / "python3"
    bare.write_text(f"#!/bin/sh\nexec {sys.executable} -S \"$@\"\n")
    bare.chmod(0o755)
    env = dict(guarded_env[0], PATH=f"{tmp_path}{os.pathsep}{guarded_env[0]['PATH']}")
    env.pop("PYTHONPATH", None)
    text = ask_for_help([str(REPO_ROOT / "scripts" / "velmor"), tool], env)
    assert text.startswith("usage: ")
