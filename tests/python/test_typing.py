"""The package's type stubs: valid, strict-clean, and right for a program written from the
README (tests/python/typed_user_program.py), which also has to run."""

import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

import velmor

PACKAGE = pathlib.Path(velmor.__file__).parent
PROGRAM = pathlib.Path(__file__).with_name("typed_user_program.py")
EXTENSION_MODULES = {"estimator", "filter", "foundation", "hal", "live", "localization", "map",
                     "record"}

if importlib.util.find_spec("mypy") is None:
    pytest.skip("mypy is not installed: the build made no stubs", allow_module_level=True)


def test_every_extension_module_has_a_stub():
    assert {stub.stem for stub in PACKAGE.glob("*.pyi")} == EXTENSION_MODULES


def test_stubs_and_a_typed_program_pass_mypy_strict(tmp_path):
    stubs = sorted(str(stub) for stub in PACKAGE.glob("*.pyi"))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--warn-unreachable", "--no-error-summary",
         "--cache-dir", str(tmp_path / "cache"), *stubs, str(PROGRAM)],
        capture_output=True, text=True, cwd=tmp_path,
        env={**os.environ, "MYPYPATH": str(PACKAGE.parent)},
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_typed_program_runs(tmp_path, tables_dir):
    result = subprocess.run(
        [sys.executable, str(PROGRAM), str(tables_dir / "competition.ftmap.json"), str(tmp_path)],
        capture_output=True, text=True, cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "'replayed_bit_for_bit': True" in result.stdout
