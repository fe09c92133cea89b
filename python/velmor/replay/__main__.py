"""python3 -m velmor.replay: see velmor.replay.cli."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
