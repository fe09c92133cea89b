"""Writes .pyi stubs for the velmor extension modules next to them (build step)."""

import pathlib
import subprocess
import sys
import tempfile

MODULES = ("foundation", "hal", "map", "localization", "estimator", "filter", "record")


def main() -> int:
    package_root = pathlib.Path(sys.argv[1])
    with tempfile.TemporaryDirectory() as out:
        # mypy ships stubgen compiled, so it is started through its main() rather than -m.
        args = [sys.executable, "-c", "import sys; from mypy.stubgen import main; main(sys.argv[1:])",
                "-o", out]
        for name in MODULES:
            args += ["-m", f"velmor.{name}"]
        result = subprocess.run(args, capture_output=True, text=True)
        if result.returncode != 0:
            sys.stderr.write(result.stdout + result.stderr)
            return result.returncode
        missing = [name for name in MODULES if not pathlib.Path(out, "velmor", f"{name}.pyi").exists()]
        if missing:
            sys.stderr.write(result.stdout + result.stderr)
            sys.stderr.write(f"no stubs generated for {', '.join(missing)}\n")
            return 1
        for stub in pathlib.Path(out, "velmor").glob("*.pyi"):
            target = package_root / "velmor" / stub.name
            target.write_text(stub.read_text())
    return 0


if __name__ == "__main__":
    sys.exit(main())
