"""Whole-process behaviour: interpreter exit with running services, import failures, no numpy."""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import math, sys, threading, time
from velmor import localization as loc
from velmor.foundation import Pose
from velmor.hal import IOdometry, ManualOdometry

class PyOdometry(IOdometry):
    def __init__(self):
        super().__init__()
        self.calls = 0
    def get_pose(self):
        self.calls += 1
        return Pose(0.1, 0.2, 0.3)

python_odometry = PyOdometry()
services = [loc.Localization(python_odometry), loc.Localization(ManualOdometry()),
            loc.Localization(PyOdometry(), loc.LocalizationConfig(tick_period_ms=0))]
while python_odometry.calls < 5:
    time.sleep(0.001)
"""


def run(body, timeout=60):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(body)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.mark.parametrize(
    "ending, status, stderr_has",
    [
        ("pass", 0, None),
        ("sys.exit(3)", 3, None),
        ("raise RuntimeError('robot fell off the table')", 1, "robot fell off the table"),
        ("threading.Thread(target=lambda: services[0].get_pose()).start()", 0, None),
    ],
)
def test_exit_with_running_services_is_prompt_and_clean(ending, status, stderr_has):
    result = run(PRELUDE + ending)
    assert result.returncode == status, result.stderr
    assert "terminate called" not in result.stderr
    assert "Fatal Python error" not in result.stderr
    if stderr_has:
        assert stderr_has in result.stderr


def test_missing_sibling_module_fails_the_import():
    result = run(
        """
        import importlib.abc, sys

        class Block(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name == "velmor.map":
                    raise ModuleNotFoundError("No module named 'velmor.map'", name=name)
                return None

        sys.meta_path.insert(0, Block())
        try:
            import velmor.localization
        except ImportError as error:
            assert str(error) == "initialization failed", error
            assert isinstance(error.__cause__, ModuleNotFoundError), repr(error.__cause__)
            assert error.__cause__ is error.__context__
            assert error.__cause__.name == "velmor.map"
            assert "velmor.foundation" in sys.modules and "velmor.hal" in sys.modules
            print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_works_without_numpy():
    result = run(
        """
        import math, sys
        sys.modules["numpy"] = None  # any import of numpy now fails
        from velmor import localization as loc
        from velmor.foundation import Pose
        assert loc.Observation(Pose()).sigma == (0.001, 0.001, 0.001)
        observation = loc.Observation(Pose(), [1, 2, math.inf])
        assert observation.sigma == (1.0, 2.0, math.inf)
        try:
            observation.sigma = (1, 2)
        except ValueError as error:
            assert str(error) == "sigma must have exactly 3 elements (x, y, theta)"
        service = loc.Localization(None)
        service.observe(observation)
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
