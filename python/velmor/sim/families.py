"""World families: named kinds of simulated world, each drawn per seed from wide ranges.

    shipped-route     the competition table and the shipped route, as the simulator has always
                      driven them: a run in it is the run without a family, bit for bit
    shipped-tables    one of the shipped tables, a random route with wall squarings, the
                      robot's own line sensors, and wheels with errors of every kind
    generated-tables  as shipped-tables, on tables generated at random        (held out)
    odd-sensors       as shipped-tables, with 2-6 line sensors at random offsets (held out)
    between-ticks     as shipped-tables, with a filter that ticks every 20-40 ms, so that most
                      readings arrive between its ticks                    (held out)

Held-out families are never tuned on: velmor.tune refuses them as tuning cases, and they only
score what was tuned elsewhere. In every family but shipped-route the faults of a scenario are
drawn from wide ranges too (velmor.sim.world_faults).
"""

from __future__ import annotations

import dataclasses
import zlib
from pathlib import Path
from typing import Callable, Sequence

import numpy as np

from .errors import SimError
from .worlds import (World, WheelErrors, generated_table, line_sensor_layout, random_route,
                     shipped_table)

DEFAULT_FAMILY = "shipped-route"
TICK_PERIODS_MS = (20, 30, 40)
GROUPS = ("tuned", "held-out", "all")


@dataclasses.dataclass(frozen=True)
class Family:
    name: str
    description: str
    held_out: bool
    draw: Callable[[int, np.random.Generator], World | None]


def _shipped_route(seed: int, rng: np.random.Generator) -> None:
    return None  # the run's own table and route


def _varied(seed: int, rng: np.random.Generator, family: str, generated: bool = False,
            odd_sensors: bool = False, between_ticks: bool = False) -> World:
    ftmap = None
    if generated:
        table, ftmap = generated_table(rng, f"{family} {seed}")
        map_path = Path(f"{family}-{seed}.ftmap.json")
    else:
        table, map_path = shipped_table(rng)
    route = random_route(table, rng, squarings=int(rng.integers(2, 4)))
    return World(family, seed, table, map_path, route,
                 line_sensors=line_sensor_layout(rng) if odd_sensors else World.line_sensors,
                 wheel_errors=WheelErrors.draw(rng),
                 tick_period_ms=(int(rng.choice(TICK_PERIODS_MS)) if between_ticks else None),
                 ftmap=ftmap)


FAMILIES: dict[str, Family] = {f.name: f for f in (
    Family("shipped-route", "the competition table and the shipped route", False, _shipped_route),
    Family("shipped-tables", "a shipped table, a random route, wheel errors of every kind",
           False, lambda seed, rng: _varied(seed, rng, "shipped-tables")),
    Family("generated-tables", "a table generated at random", True,
           lambda seed, rng: _varied(seed, rng, "generated-tables", generated=True)),
    Family("odd-sensors", "2-6 line sensors at random offsets", True,
           lambda seed, rng: _varied(seed, rng, "odd-sensors", odd_sensors=True)),
    Family("between-ticks", "a filter ticking every 20-40 ms, readings between its ticks", True,
           lambda seed, rng: _varied(seed, rng, "between-ticks", between_ticks=True)),
)}


def family(name: str) -> Family:
    """The family called name; SimError naming the known ones otherwise."""
    found = FAMILIES.get(name)
    if found is None:
        raise SimError(f"unknown world family {name!r}: choose one of {', '.join(FAMILIES)}")
    return found


def held_out(name: str) -> bool:
    return family(name).held_out


def draw(name: str, seed: int) -> World | None:
    """The world of family name for this seed (None for shipped-route: the run's own table and
    route). The same name and seed always give the same world."""
    chosen = family(name)
    rng = np.random.default_rng([seed & 0xFFFFFFFF, zlib.crc32(name.encode()), 0x3071D])
    return chosen.draw(seed, rng)


def select(names: Sequence[str] = (), group: str | None = None) -> list[str]:
    """Family names from names and a group (tuned, held-out or all), in FAMILIES order; both
    empty: every family. Raises SimError for an unknown name or group."""
    if group is not None and group not in GROUPS:
        raise SimError(f"unknown family group {group!r}: choose one of {', '.join(GROUPS)}")
    wanted = {family(n).name for n in names}
    if group == "all" or (group is None and not wanted):
        wanted = set(FAMILIES)
    elif group is not None:
        wanted |= {n for n, f in FAMILIES.items() if f.held_out == (group == "held-out")}
    return [n for n in FAMILIES if n in wanted]


def refuse_held_out(names: Sequence[str | None], what: str = "tuning") -> None:
    """Raises SimError when a family among names is held out: it may only score."""
    held = [n for n in dict.fromkeys(names) if n is not None and held_out(n)]
    if held:
        raise SimError(f"world famil{'y' if len(held) == 1 else 'ies'} {', '.join(held)} "
                       f"{'is' if len(held) == 1 else 'are'} held out: never used for {what}, "
                       "only for scoring")

