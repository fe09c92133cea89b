"""What the command-line tools (velmor.sim, velmor.replay, velmor.tune) share: one-line errors,
and checks of their arguments made before any work starts."""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import Any, NoReturn

SEED_MAX = 2**32 - 1  # the generators take 32-bit seeds
DEBIAN_PYTHON = "/usr/bin/python3.11"  # the interpreter scripts/python-path names
# What each tool imports beyond the package, by Debian's package name: python3-<name>.
TOOL_NEEDS = {
    "sim": ("numpy", "matplotlib"),
    "replay": ("numpy", "matplotlib"),
    "tune": ("numpy", "matplotlib", "scipy", "tqdm"),
    "calibrate": ("numpy", "matplotlib", "scipy"),
}


def check_interpreter() -> None:
    """For python3 -m velmor.TOOL: when this interpreter lacks a module the tool imports, says
    in one line which interpreter (or Debian package) to use and exits with status 2, instead
    of the traceback the tool's first import would end in. Called as the package is imported;
    looks only, imports nothing."""
    import importlib.util

    argv = list(getattr(sys, "orig_argv", []))
    try:
        module = argv[argv.index("-m") + 1]
    except (ValueError, IndexError):
        return
    package, _, tool = module.partition(".")
    if package != "velmor" or tool not in TOOL_NEEDS:
        return
    missing = [name for name in TOOL_NEEDS[tool] if importlib.util.find_spec(name) is None]
    if not missing:
        return
    lacks = ", ".join(missing)
    # A virtual environment's python links to Debian's binary but not to its packages.
    debians = sys.prefix == sys.base_prefix and \
        os.path.realpath(sys.executable) == os.path.realpath(DEBIAN_PYTHON)
    if debians:
        hint = ("install Debian's " + " ".join(f"python3-{name}" for name in missing)
                + " (scripts/setup does)")
    else:
        hint = (f"run it with Debian's Python: {DEBIAN_PYTHON} -m {module}, or scripts/velmor "
                f"{tool} from a checkout")
    sys.stderr.write(f"{module}: error: this Python ({sys.executable}) has no {lacks}: "
                     f"{hint}\n")
    raise SystemExit(2)


class Parser(argparse.ArgumentParser):
    """An argument parser whose usage errors are one line, "NAME: error: MESSAGE", like the
    tools' own errors."""

    def __init__(self, name: str, **kwargs: Any):
        super().__init__(**kwargs)
        self.tool_name = name

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.tool_name}: error: {message} (see --help)\n")


def interrupt_on_signals() -> None:
    """Ctrl-C and SIGTERM raise KeyboardInterrupt in the main thread, even when the parent
    started the tool with SIGINT ignored (as shells do for background jobs): a serving tool
    must stop when asked."""
    import signal

    def interrupt(signum: int, frame: Any) -> None:
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, interrupt)


def fail(name: str, message: str, status: int = 2) -> int:
    """Prints the one-line error and returns the exit status for it."""
    print(f"{name}: error: {message}", file=sys.stderr)
    return status


def check_seed(value: int, what: str = "seed") -> int:
    """value if it is a seed the generators take, else ValueError."""
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= SEED_MAX:
        raise ValueError(f"{what} must be an integer in [0, {SEED_MAX}], not {value!r}")
    return value


def seed_argument(text: str) -> int:
    """argparse type of a seed: an integer (0x... too) in [0, 2**32 - 1]."""
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer seed, not {text!r}") from None
    try:
        return check_seed(value)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _probe(folder: Path) -> str | None:
    """Why no file can be created in folder, found by creating one and removing it again:
    permission bits do not tell (root passes them, and /proc or a read-only mount refuse
    anyway)."""
    import tempfile

    try:
        handle, name = tempfile.mkstemp(dir=folder, prefix=".velmor-check-")
    except OSError as error:
        return error.strerror or str(error)
    os.close(handle)
    os.unlink(name)
    return None


def output_problem(path: str | os.PathLike[str], folder: bool = False) -> str | None:
    """Why path cannot be written (as a file, or created as a folder), or None. Leaves nothing
    behind. A tool may make the folder an output goes into when that folder's parent exists,
    and any folders missing under the current folder; deeper missing folders elsewhere (a typo
    such as /nonexistent/dir/x.png) are refused, not made."""
    path = Path(path)
    if path.is_dir() and not folder:
        return f"{path} is a folder, not a file"
    if path.exists() and not folder:
        try:
            os.close(os.open(path, os.O_WRONLY))  # opened, not truncated
        except OSError as error:
            return f"cannot write {path}: {error.strerror or error}"
        return None
    if folder and path.exists():
        if not path.is_dir():
            return f"{path} exists and is not a folder"
        problem = _probe(path)
        return None if problem is None else f"cannot write in {path}: {problem}"
    target = Path(os.path.abspath(path))  # ".." resolved: it may leave the current folder
    parent = target.parent
    while not parent.exists():
        parent = parent.parent
    if not parent.is_dir():
        return f"cannot create {path}: {parent} is not a folder"
    here = Path.cwd()
    one_level = parent == target.parent.parent  # only the output's own folder is missing
    if parent != target.parent and not one_level and not (
            parent == here or here in parent.parents):
        top = parent / target.relative_to(parent).parts[0]
        return f"cannot create {path}: there is no folder {top}"
    problem = _probe(parent)
    if problem is not None:
        return f"cannot create {path}: {problem} in {parent}"
    return None
