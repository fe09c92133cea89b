"""python3 -m velmor.tune: see velmor.tune.cli."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
