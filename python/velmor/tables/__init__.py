"""The example tables shipped inside the package, by name:

    from velmor import tables
    from velmor.map import WorldMap

    table = WorldMap.from_file(tables.path("competition"))

"competition" is a full 300 x 200 cm competition table, "small" a 120 x 80 cm test table and
"dense200" a 300 x 200 cm table of 200 segments. The build and the install put the ftmap files
beside this module, with the beacon posts of the tables that have them:

    from velmor.map import BeaconMap

    posts = BeaconMap.from_file(tables.beacon_path("competition"))
"""

from __future__ import annotations

from pathlib import Path

__all__ = ["FOLDER", "beacon_path", "names", "path"]

FOLDER = Path(__file__).resolve().parent
SUFFIX = ".ftmap.json"
BEACON_SUFFIX = ".beacons.json"


def names() -> list[str]:
    """The names of the shipped tables."""
    return sorted(p.name[:-len(SUFFIX)] for p in FOLDER.glob("*" + SUFFIX))


def path(name: str) -> Path:
    """The ftmap file of the shipped table name ("competition", "small", "dense200").
    Raises LookupError naming the shipped tables for any other name."""
    file = FOLDER / (name + SUFFIX)
    if not file.is_file():
        raise LookupError(f"no shipped table {name!r}: the package has "
                          + (", ".join(names()) or f"none (no *{SUFFIX} in {FOLDER})"))
    return file


def beacon_path(name: str) -> Path:
    """The beacon map file of the shipped table name (only "competition" has posts). Raises
    LookupError naming the tables that have one for any other name."""
    file = FOLDER / (name + BEACON_SUFFIX)
    if not file.is_file():
        have = sorted(p.name[:-len(BEACON_SUFFIX)] for p in FOLDER.glob("*" + BEACON_SUFFIX))
        raise LookupError(f"no beacon map for the shipped table {name!r}: "
                          + (", ".join(have) + " have one" if have else "none has one"))
    return file
