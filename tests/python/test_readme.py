"""The README's Python examples run as written, each on its own, from a folder with nothing
of the repository in it."""

import os
import re
import subprocess
import sys

import pytest

from conftest import REPO_ROOT

BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def python_blocks():
    text = (REPO_ROOT / "README.md").read_text(encoding="utf-8")
    blocks = []
    for match in BLOCK.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        blocks.append(pytest.param(match.group(1), id=f"README.md:{line}"))
    return blocks


def test_the_readme_has_python_examples():
    assert len(python_blocks()) >= 4


@pytest.mark.parametrize("code", python_blocks())
def test_a_readme_block_runs_on_its_own(code, tmp_path):
    # Only the package: no tables folder from the environment or the checkout to fall back on.
    env = {k: v for k, v in os.environ.items() if k != "VELMOR_TABLES_DIR"}
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
