"""Installs the package with pip into a fresh virtual environment (no network) and imports it
from an unrelated folder, as a robot team would: python3.11 -m pip install --no-build-isolation .
"""

import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROBE = """
import pathlib, velmor
from velmor import localization as loc
from velmor.foundation import Pose
from velmor.map import WorldMap
package = pathlib.Path(velmor.__file__).parent
assert (package / "py.typed").exists()
assert (package / "localization.pyi").exists(), sorted(p.name for p in package.iterdir())
table = WorldMap.from_file(package / "tables" / "competition.ftmap.json")
service = loc.Localization(None, table_map=table)
service.observe(loc.Observation(Pose(0.5, 0.5, 0.0)))
print("installed", package, service.get_pose())
"""


def main() -> int:
    with tempfile.TemporaryDirectory() as scratch:
        venv = pathlib.Path(scratch, "venv")
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
        python = venv / "bin" / "python"
        subprocess.run([str(python), "-m", "pip", "install", "--quiet", "--no-build-isolation",
                        "--no-index", str(ROOT)], check=True)
        subprocess.run([str(python), "-c", PROBE], check=True, cwd=scratch)
    return 0


if __name__ == "__main__":
    sys.exit(main())
