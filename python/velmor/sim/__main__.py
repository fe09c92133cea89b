"""python3 -m velmor.sim: see velmor.sim.cli."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
