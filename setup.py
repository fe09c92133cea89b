"""Builds the velmor package with the project's CMake build and packs the result.

    python3.11 -m pip install --no-build-isolation .
"""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

ROOT = pathlib.Path(__file__).resolve().parent


class BinaryDistribution(Distribution):
    """The package carries extension modules, so its wheel is platform specific."""

    def has_ext_modules(self):
        return True


class CMakeBuild(build_py):
    def run(self):
        # setuptools keeps its build folder between runs; start the package from scratch.
        shutil.rmtree(pathlib.Path(self.build_lib) / "velmor", ignore_errors=True)
        super().run()
        build_dir = ROOT / "build" / "pip"
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
            # VELMOR_BUILD_TYPE: another CMake build type (the install test builds the flags of
            # the optimised preset, so a compiler cache hands it that build's objects).
            f"-DCMAKE_BUILD_TYPE={os.environ.get('VELMOR_BUILD_TYPE', 'Release')}",
            f"-DPython_EXECUTABLE={sys.executable}",
            # Modules and libraries find each other next to themselves once installed.
            "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON",
            "-DLIBDROM_BUILD_TESTS=OFF", "-DLIBDROM_BUILD_BENCHMARKS=OFF",
            "-DLIBDROM_BUILD_EXAMPLES=OFF",
        ])
        subprocess.check_call(["cmake", "--build", str(build_dir), "-j", str(os.cpu_count() or 1)])
        target = pathlib.Path(self.build_lib) / "velmor"
        target.mkdir(parents=True, exist_ok=True)
        for item in (build_dir / "python" / "velmor").iterdir():
            if item.is_file():
                shutil.copy2(item, target / item.name)
            elif item.is_dir() and item.name != "__pycache__":
                shutil.copytree(item, target / item.name, dirs_exist_ok=True,
                                ignore=shutil.ignore_patterns("__pycache__"))
        for library in build_dir.glob("modules/*/libdrom-*.so.[0-9]"):
            shutil.copy2(library, target / library.name)  # the SONAME the modules load


setup(cmdclass={"build_py": CMakeBuild}, distclass=BinaryDistribution)
