"""The README's field guide lists every LocalizationConfig field with the range the
configuration loaders accept."""

import inspect
import math
import pathlib
import re

import pytest

from velmor import config
from velmor.localization import LocalizationConfig

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def table_rows(header):
    """The rows of the README table whose header line starts with `header`, as cell lists."""
    lines = README.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(header))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split("|")])
    return rows


def field_name(cell):
    match = re.fullmatch(r"`(\w+)`", cell)
    assert match, f"not a field name: {cell!r}"
    return match.group(1)


def number(text):
    return math.pi if text == "π" else float(text)


RECORD_FIELDS = [name for name, member in inspect.getmembers(LocalizationConfig)
                 if isinstance(member, property)]


@pytest.mark.parametrize("header", ["| field | unit |", "| field | accepted range |"])
def test_each_table_lists_every_field_in_record_order(header):
    listed = [field_name(row[0]) for row in table_rows(header)]
    assert listed == list(config.FIELDS)
    assert sorted(listed) == sorted(RECORD_FIELDS)


def test_ranges_are_the_loaders():
    for row in table_rows("| field | accepted range |"):
        name = field_name(row[0])
        low, high = (number(part) for part in row[1].split(" to "))
        assert (low, high) == (config.FIELDS[name].low, config.FIELDS[name].high), name
        assert row[2], f"{name}: what the service does outside the range is missing"
