"""Generated parts of the site, rewritten before every build so they cannot drift from the code:
the configuration field table (from velmor.filter.CONFIG_FIELDS and the record's defaults),
the lists of Python modules and C++ headers for the reference, and the figures, drawn by the
tools themselves."""

from __future__ import annotations

import importlib
import inspect
import math
import os
import pkgutil
import subprocess
import sys
from pathlib import Path

from sphinx.util import logging

logger = logging.getLogger(__name__)


def _write(path: Path, text: str) -> None:
    # Unchanged files keep their time stamp, so Sphinx does not rebuild every page.
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def _number(value: float, integer: bool) -> str:
    if integer:
        return str(int(value))
    if value == math.pi:
        return "π"
    return f"{value:g}"


def config_field_table() -> str:
    from velmor.filter import CONFIG_FIELDS
    from velmor.localization import LocalizationConfig

    return field_table(CONFIG_FIELDS, LocalizationConfig())


def option_field_table() -> str:
    from velmor.estimator import EstimatorOptions
    from velmor.filter import OPTION_FIELDS

    return field_table(OPTION_FIELDS, EstimatorOptions(), EstimatorOptions.specified())


def field_table(fields, defaults, specified=None) -> str:
    """The fields as a list-table; with `specified`, the default is the recommended value and a
    column beside it gives the specified filter's."""
    widths = "22 8 16 10 44" if specified is None else "20 8 14 10 10 38"
    lines = [".. list-table::", "   :header-rows: 1", f"   :widths: {widths}", "",
             "   * - field", "     - unit", "     - accepted range",
             "     - default" if specified is None else "     - default (recommended)"]
    if specified is not None:
        lines.append("     - specified()")
    lines.append("     - what it does, which way to turn it")
    for f in fields:
        default = getattr(defaults, f.name)
        lines += [f"   * - ``{f.name}``", f"     - {f.unit or '(none)'}",
                  f"     - {_number(f.low, f.integer)} to {_number(f.high, f.integer)}",
                  f"     - {_number(default, f.integer)}"]
        if specified is not None:
            lines.append(f"     - {_number(getattr(specified, f.name), f.integer)}")
        lines.append(f"     - {f.meaning}")
    return "\n".join(lines) + "\n"


def python_modules() -> list[str]:
    import velmor

    return ["velmor"] + [f"velmor.{m.name}" for m in pkgutil.iter_modules(velmor.__path__)
                         if not m.name.startswith("_")]


def public_names(module) -> list[str]:
    """A module's own public names: a class or function it hands on from another module of
    the package (velmor.estimator's from velmor.filter) is documented where it is defined."""
    names = getattr(module, "__all__", None)
    if names is None:
        names = [n for n in dir(module) if not n.startswith("_")
                 and not inspect.ismodule(getattr(module, n))]
    return [n for n in names if not _handed_on(module, getattr(module, n))]


def _handed_on(module, value) -> bool:
    home = getattr(value, "__module__", None)
    return ((inspect.isclass(value) or inspect.isroutine(value)) and isinstance(home, str)
            and home.startswith("velmor.") and home != module.__name__)


def _is_data(value) -> bool:
    return not (inspect.isclass(value) or callable(value) or inspect.ismodule(value))


def python_reference() -> str:
    # autodoc passes over constants it finds no comment for, and native modules can carry none:
    # they are listed one by one, long values (tables) by their type and length only.
    out = []
    for name in python_modules():
        module = importlib.import_module(name)
        data = [n for n in public_names(module) if _is_data(getattr(module, n))]
        out += [f"``{name}``", "-" * (len(name) + 4), "", f".. automodule:: {name}"]
        if data:
            out.append(f"   :exclude-members: {', '.join(data)}")
        out.append("")
        for item in data:
            value = getattr(module, item)
            shown = repr(value)
            if len(shown) > 60:
                shown = f"a {type(value).__name__} of {len(value)}" if hasattr(value, "__len__") \
                    else type(value).__name__
            else:
                shown = f"``{shown}``"
            out += [f".. py:data:: {item}", f"   :module: {name}",
                    f"   :type: {type(value).__name__}", "",
                    f"   {shown}", ""]
    return "\n".join(out)


def literal_blocks(app, what, name, obj, options, lines: list[str]) -> None:
    """The package's docstrings are plain text: an indented block after a blank line is a
    command line, a table or an example, and keeps its line breaks as a literal block."""
    out: list[str] = []
    for i, line in enumerate(lines):
        if line[:1] in (" ", "\t") and line.strip() and i > 0 and not lines[i - 1].strip():
            base = next((l for l in reversed(out) if l.strip()), "")
            if base[:1] not in (" ", "\t") and not base.rstrip().endswith("::"):
                out += ["::", ""]
        elif line[:1] in (" ", "\t") and line.strip() and i > 0 and lines[i - 1][:1] not in \
                (" ", "\t", "") and lines[i - 1].rstrip().endswith(":") \
                and not lines[i - 1].rstrip().endswith("::"):
            # "Submodules:" right above its indented list: the list keeps its lines too.
            out[-1] = out[-1].rstrip() + ":"
            out.append("")
        out.append(line)
    lines[:] = out


def check_python_reference(app, env) -> None:
    """Every public name of every module must have made it into the reference."""
    documented = set(env.domaindata["py"]["objects"])
    for name in python_modules():
        module = importlib.import_module(name)
        for item in public_names(module):
            if f"{name}.{item}" not in documented:
                logger.warning(f"{name}.{item} is public but missing from the Python reference")


def cpp_headers(root: Path) -> list[Path]:
    """Every public header, those of a library's parts (localization's motion/, sensors/ and
    recovery/) included."""
    return sorted(root.glob("modules/*/include/libdrom/*/**/*.hpp"))


def cpp_include(header: Path) -> str:
    """How a header is included: its path below the module's include/ folder."""
    parts = header.parts
    return "/".join(parts[len(parts) - 1 - parts[::-1].index("include") + 1:])


def _library(header: Path) -> str:
    return cpp_include(header).split("/")[1]


def _declared_in(xml: Path, header: Path) -> list[str]:
    """The classes and namespace-level functions, types and variables a header declares, by
    their qualified names, from Doxygen's XML (a file's XML lists its classes; functions are
    listed under their namespace, with the file they are declared in)."""
    import xml.etree.ElementTree as ET

    include = cpp_include(header)
    path = xml / (header.name.replace("_", "__").replace(".", "_8") + ".xml")
    if not path.exists():
        raise RuntimeError(f"{path}: Doxygen did not read {header}")
    found = [c.text or "" for c in ET.parse(path).getroot().iter("innerclass")
             if c.get("prot", "public") == "public"]
    for namespace in sorted(xml.glob("namespace*.xml")):
        for member in ET.parse(namespace).getroot().iter("memberdef"):
            location = member.find("location")
            if (member.get("kind") in ("function", "typedef", "variable", "enum")
                    and location is not None and location.get("file", "").endswith(include)):
                found.append(member.findtext("qualifiedname") or member.findtext("name") or "")
    return [n for n in dict.fromkeys(found) if "detail" not in n.split("::")]


def cpp_reference(root: Path, xml: Path | None = None) -> str:
    """One section per header naming what it declares, then the namespaces in full: Doxygen
    documents a namespace once, whatever the number of headers that add to it."""
    out = []
    namespaces = []
    for header in cpp_headers(root):
        include = cpp_include(header)
        namespace = f"libdrom::{_library(header)}"
        if namespace not in namespaces:
            namespaces.append(namespace)
        out += [f"``{include}``", "-" * (len(include) + 4), "",
                f"Library ``libdrom-{_library(header)}``, namespace ``{namespace}``."]
        if xml is not None:
            names = _declared_in(xml, header)
            if names:
                out += ["", "Declares:", ""] + [f"* :cpp:any:`{n}`" for n in names]
        out.append("")
    out += ["The namespaces in full", "----------------------", ""]
    for namespace in namespaces:
        out += [f"``{namespace}``", "~" * (len(namespace) + 4), "",
                f".. doxygennamespace:: {namespace}", "   :members:", "   :undoc-members:", ""]
    return "\n".join(out)


def figures(root: Path, out: Path) -> None:
    """The sim's figure, a what-if replay of the same run and a calibration, from the tools'
    command lines."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               VELMOR_TABLES_DIR=str(root / "examples" / "tables"))
    out.mkdir(parents=True, exist_ok=True)
    run = [sys.executable, "-m"]
    # As scripts/demo runs it: both filters on one world; the recording is the filter's run.
    subprocess.run(run + ["velmor.sim", "--compare", "--seed", "3", "--out", str(out / "sim.png"),
                          "--record", str(out / "run.mcap")],
                   check=True, env=env, cwd=out, stdout=subprocess.DEVNULL)
    # Exit status 1 is the replay's "estimates moved", expected with a changed field.
    done = subprocess.run(run + ["velmor.replay", str(out / "run.mcap"), "--set",
                                 "particle_count=32", "--plot", str(out / "replay.png")],
                          env=env, cwd=out, stdout=subprocess.DEVNULL)
    if done.returncode not in (0, 1):
        raise RuntimeError(f"velmor.replay failed with exit status {done.returncode}")
    # A minute of the calibration route by miscalibrated wheels, and its calibration.
    route = root / "python" / "velmor" / "calibrate" / "drive_route.json"
    subprocess.run(run + ["velmor.sim", "--seed", "5", "--route", str(route), "--duration", "60",
                          "--odometry-errors", "distance_scale=1.015,turn_scale=0.99,"
                          "curvature=0.02", "--out", "", "--record", str(out / "drive.mcap")],
                   check=True, env=env, cwd=out, stdout=subprocess.DEVNULL)
    subprocess.run(run + ["velmor.calibrate", str(out / "drive.mcap"), "--out",
                          str(out / "calibration.json"), "--plot", str(out / "calibrate.png")],
                   check=True, env=env, cwd=out, stdout=subprocess.DEVNULL)


def generate(app) -> None:
    root = Path(app.config.libdrom_root)
    gen = Path(app.srcdir) / "_generated"
    _write(gen / "config_fields.inc", config_field_table())
    _write(gen / "option_fields.inc", option_field_table())
    _write(gen / "python_reference.inc", python_reference())
    xml = Path(app.config.breathe_projects[app.config.breathe_default_project])
    _write(gen / "cpp_reference.inc", cpp_reference(root, xml))
    figures(root, gen / "figures")


def setup(app):
    app.add_config_value("libdrom_root", "", "env")
    app.connect("builder-inited", generate)
    app.connect("env-check-consistency", check_python_reference)
    app.connect("autodoc-process-docstring", literal_blocks)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
