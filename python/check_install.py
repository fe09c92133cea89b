"""Installs the package with pip into a fresh virtual environment (no network) and imports it
from an unrelated folder, as a robot team would: python3.11 -m pip install --no-build-isolation .
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
CONSOLE_SCRIPTS = ("velmor-sim", "velmor-replay")
PROBE = """
import pathlib, velmor
from velmor import localization as loc, tables
from velmor.foundation import Pose
from velmor.map import WorldMap
package = pathlib.Path(velmor.__file__).parent
assert (package / "py.typed").exists()
assert (package / "localization.pyi").exists(), sorted(p.name for p in package.iterdir())
shipped = tables.path("competition")
assert shipped.parent == (package / "tables").resolve(), shipped
table = WorldMap.from_file(tables.path("competition"))
service = loc.Localization(None, table_map=table)
service.observe(loc.Observation(Pose(0.5, 0.5, 0.0)))
print("installed", package, service.get_pose())
"""


def main() -> int:
    with tempfile.TemporaryDirectory() as scratch:
        venv = pathlib.Path(scratch, "venv")
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
        python = venv / "bin" / "python"
        # The flags of the optimised preset's build, whose objects the compiler cache then
        # serves: the packaging is what is checked here, not a second compilation.
        build = {**os.environ, "VELMOR_BUILD_TYPE": os.environ.get("VELMOR_BUILD_TYPE",
                                                                    "RelWithDebInfo")}
        subprocess.run([str(python), "-m", "pip", "install", "--quiet", "--no-build-isolation",
                        "--no-index", str(ROOT)], check=True, env=build)
        subprocess.run([str(python), "-c", PROBE], check=True, cwd=scratch)
        # The console scripts, and a short simulation on the tables and route shipped inside
        # the package (the scratch folder has no examples/tables to fall back on).
        for script in CONSOLE_SCRIPTS:
            path = venv / "bin" / script
            if not path.is_file():
                sys.stderr.write(f"pip installed no {script} console script in {path.parent}\n")
                return 1
        clean = {k: v for k, v in os.environ.items()
                 if k not in ("VELMOR_TABLES_DIR", "PYTHONPATH")}
        subprocess.run([str(venv / "bin" / "velmor-sim"), "--duration", "0.5", "--out", "sim.png",
                        "--json", "sim.json", "--record", "sim.mcap"], check=True, cwd=scratch,
                       stdout=subprocess.DEVNULL, env=clean)
        # The recording replays bit for bit with the installed velmor.record.
        subprocess.run([str(venv / "bin" / "velmor-replay"), "sim.mcap", "--no-progress"],
                       check=True, cwd=scratch, stdout=subprocess.DEVNULL, env=clean)
        summary = json.loads(pathlib.Path(scratch, "sim.json").read_text())
        if not pathlib.Path(summary["map"]).is_relative_to(venv):
            sys.stderr.write(f"velmor-sim did not use the installed tables: {summary['map']}\n")
            return 1
        print("installed console scripts:", ", ".join(CONSOLE_SCRIPTS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
