"""The documentation's examples run as written from any folder, its generated parts cover the
code, and its link check finds broken local links."""

import os
import runpy
import subprocess
import sys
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
