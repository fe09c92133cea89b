"""Shared fixtures of the velmor Python suite."""

import os
import pathlib

import pytest

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def tables_dir():
    """The folder of example ftmap tables (VELMOR_TABLES_DIR, else the repository's)."""
    path = pathlib.Path(os.environ.get("VELMOR_TABLES_DIR", REPO_ROOT / "examples" / "tables"))
    if not path.is_dir():
        pytest.fail(f"example tables folder not found: {path}")
    return path
