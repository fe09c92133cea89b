"""What the tools' pictures share: the colours, the table drawn under the paths, and writing a
figure to a file whose format is checked before any work starts."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

__all__ = ["DIFFERENCE_COLOUR", "ESTIMATE_COLOUR", "ODOMETRY_COLOUR", "REPLAYED_COLOUR",
           "RESYNC_COLOUR", "START_COLOUR", "BEST_COLOUR", "TRUE_COLOUR", "check_image_path",
           "draw_table", "pyplot", "save"]

TRUE_COLOUR = "black"
ODOMETRY_COLOUR = "#d62728"
ESTIMATE_COLOUR = "#1f77b4"
RESYNC_COLOUR = "#ff7f0e"
REPLAYED_COLOUR = "#2ca02c"
DIFFERENCE_COLOUR = ODOMETRY_COLOUR
START_COLOUR = RESYNC_COLOUR
BEST_COLOUR = REPLAYED_COLOUR

_SURFACE_COLOUR = "#f4efe4"
_LINE_COLOUR = "#3a3a3a"
_WALL_COLOUR = "#8b5a2b"


def pyplot() -> Any:
    """matplotlib.pyplot on the file-only backend: the tools never open a window."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def check_image_path(path: str | Path) -> Path:
    """The file a picture will be written to: a name without a suffix gets ".png". Raises
    ValueError, naming the formats there are, for a suffix matplotlib cannot write."""
    path = Path(path)
    if not path.name:
        raise ValueError(f"{str(path)!r} names no file")
    if not path.suffix:
        return path.with_name(path.name + ".png")
    from matplotlib.backend_bases import FigureCanvasBase

    formats = FigureCanvasBase.get_supported_filetypes()
    if path.suffix[1:].lower() not in formats:
        raise ValueError(f"{path}: cannot write a picture as {path.suffix!r}: use one of "
                         + ", ".join("." + name for name in sorted(formats)))
    return path


def save(fig: Any, path: str | Path, **options: Any) -> None:
    """Writes fig to path (its folder is created) and closes it."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    try:
        fig.savefig(path, **options)
    finally:
        pyplot().close(fig)


def _band(segment: Any, width: float) -> np.ndarray:
    """The outline of a segment drawn with its width, in cm."""
    a = np.array([segment.start_x, segment.start_y], dtype=float)
    b = np.array([segment.end_x, segment.end_y], dtype=float)
    d = b - a
    length = float(np.hypot(*d))
    d = np.array([1.0, 0.0]) if length == 0.0 else d / length
    n = np.array([-d[1], d[0]]) * (width / 2.0)
    a, b = a - d * width / 2.0, b + d * width / 2.0
    return np.array([a + n, b + n, b - n, a - n])


def draw_table(ax: Any, table: Any, margin_cm: float | None = 5.0) -> None:
    """The table surface, its lines and its walls, in centimetres, under everything else; with
    a margin, the axes are set to the table plus that margin at equal scale."""
    from matplotlib.patches import Polygon, Rectangle

    ax.add_patch(Rectangle((0, 0), table.width_cm, table.height_cm, facecolor=_SURFACE_COLOUR,
                           edgecolor="none", zorder=0))
    for segment in table.lines():
        ax.add_patch(Polygon(_band(segment, segment.width_cm), closed=True,
                             facecolor=_LINE_COLOUR, edgecolor="none", zorder=1))
    for segment in table.walls():
        ax.add_patch(Polygon(_band(segment, max(segment.width_cm, 1.5)), closed=True,
                             facecolor=_WALL_COLOUR, edgecolor="none", zorder=2))
    if margin_cm is not None:
        ax.set_xlim(-margin_cm, table.width_cm + margin_cm)
        ax.set_ylim(-margin_cm, table.height_cm + margin_cm)
        ax.set_aspect("equal")
        ax.set_xlabel("x [cm]")
        ax.set_ylabel("y [cm]")
