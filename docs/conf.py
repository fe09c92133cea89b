"""Sphinx configuration of the libdrom documentation.

Built by scripts/docs against the default build: the Python reference is read from the built
package (build/default/python), the C++ reference from Doxygen's XML of the public headers, and
the configuration field table and the figures are generated here on every build.
"""

import os
import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent
BUILD = Path(os.environ.get("LIBDROM_DOCS_BUILD", ROOT / "build" / "docs"))
PACKAGE = Path(os.environ.get("LIBDROM_PYTHON", ROOT / "build" / "default" / "python"))

if not (PACKAGE / "velmor").is_dir():
    raise RuntimeError(f"{PACKAGE}: no built velmor package; build the default preset first")
sys.path.insert(0, str(PACKAGE))
sys.path.insert(0, str(DOCS / "_ext"))

project = "libdrom"
author = "the libdrom developers"
copyright = "the libdrom developers"
import velmor  # noqa: E402  (needs the path above)

release = version = velmor.__version__

extensions = [
    "sphinx.ext.autodoc",
    "breathe",
    "libdrom_docs",
]

html_theme = "sphinx_rtd_theme"
html_title = "libdrom documentation"
html_static_path = ["_static"]
html_css_files = ["libdrom.css"]
exclude_patterns = ["examples", "Doxyfile"]
templates_path: list[str] = []

# The package's docstrings are plain text with indented command lines, not reST.
# Docstrings' indented blocks are commands and tables more often than Python.
highlight_language = "none"
autodoc_default_options = {"members": True, "undoc-members": True, "show-inheritance": True}
autodoc_typehints = "signature"
autodoc_member_order = "bysource"

breathe_projects = {"libdrom": str(BUILD / "doxygen" / "xml")}
breathe_default_project = "libdrom"
breathe_default_members = ("members", "undoc-members")

libdrom_root = str(ROOT)
