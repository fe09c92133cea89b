"""Finding and loading table maps by name or path.

Tables are looked up in $VELMOR_TABLES_DIR, then in examples/tables of a checkout above the
current folder or above this package, then in the tables folder shipped inside the package.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Iterator

from velmor import tables
from velmor.map import WorldMap

from .errors import SimError

TABLES_ENV = "VELMOR_TABLES_DIR"
DEFAULT_MAP = "competition"
PACKAGE_TABLES = tables.FOLDER


def _walk_up(start: Path) -> Iterator[Path]:
    start = start.resolve()
    yield start
    yield from start.parents


def table_dirs() -> list[Path]:
    """Folders searched for table maps, in order."""
    dirs: list[Path] = []
    env = os.environ.get(TABLES_ENV)
    if env:
        dirs.append(Path(env))
    for base in (Path.cwd(), Path(__file__).parent):
        for folder in _walk_up(base):
            candidate = folder / "examples" / "tables"
            if candidate.is_dir() and candidate not in dirs:
                dirs.append(candidate)
    # The build and the install copy the example tables into the package.
    dirs.append(PACKAGE_TABLES)
    return dirs


def find_map(wanted: str | os.PathLike[str] | None) -> Path:
    """A map file from a path, or from a table name such as "competition"."""
    wanted = os.fspath(wanted) if wanted is not None else DEFAULT_MAP
    direct = Path(wanted).expanduser()
    if direct.is_file():
        return direct
    # A name with a folder in it is a file's path, never a table's name.
    if os.sep in wanted or (os.altsep and os.altsep in wanted):
        if direct.is_dir():
            raise SimError(f"table map {wanted} is a folder, not an ftmap file")
        raise SimError(f"table map file {wanted} does not exist")
    names = [wanted]
    if not wanted.endswith(".json"):
        names = [wanted + ".ftmap.json", wanted + ".json", wanted]
    searched = table_dirs()
    for folder in searched:
        for name in names:
            if (folder / name).is_file():
                return folder / name
    where = ", ".join(str(d) + ("" if d.is_dir() else " (missing)") for d in searched)
    raise SimError(f"no table map {wanted!r} found (looked in {where}): pass --map FILE or "
                   f"set {TABLES_ENV} to a folder of *.ftmap.json tables")


def load_table(wanted: str | os.PathLike[str] | None) -> tuple[WorldMap, Path]:
    """The map named or pointed to by wanted, and the file it came from."""
    path = find_map(wanted)
    try:
        return WorldMap.from_file(str(path)), path
    except (ValueError, RuntimeError, OSError) as error:
        said = str(error)
        # The map's own errors begin with the file's name.
        if said.startswith(str(path)):
            raise SimError(f"cannot load table map {said}") from None
        raise SimError(f"cannot load table map {path}: {said}") from None
