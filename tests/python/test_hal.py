"""velmor.hal: odometry sources, including ones implemented in Python and polled from C++."""

import contextlib
import re
import sys
import threading
import time

import pytest

from velmor import hal
from velmor.foundation import Pose
from velmor.hal import IOdometry, ManualOdometry


class Fixed(IOdometry):
    def __init__(self, pose):
        super().__init__()
        self.pose = pose
        self.calls = 0

    def get_pose(self):
        self.calls += 1
        return self.pose


class Raising(IOdometry):
    def __init__(self, error):
        super().__init__()
        self.error = error

    def get_pose(self):
        raise self.error


class Returning(IOdometry):
    def __init__(self, value):
        super().__init__()
        self.value = value

    def get_pose(self):
        return self.value


class Missing(IOdometry):
    pass


# (source factory, exception type, message, raised from Python code with a traceback)
FAILURES = [
    pytest.param(lambda: Raising(ValueError("boom")), ValueError, "boom", True, id="raises"),
    pytest.param(lambda: Raising(KeyError("k")), KeyError, "'k'", True, id="raises-key"),
    pytest.param(lambda: Returning(5), TypeError, "not int", False, id="returns-int"),
    pytest.param(lambda: Returning(None), TypeError, "not NoneType", False, id="returns-none"),
    pytest.param(
        Missing, NotImplementedError, "IOdometry.get_pose is not implemented", False, id="missing"
    ),
]


@contextlib.contextmanager
def unraisable_reports():
    """Collects what sys.unraisablehook receives inside the block."""
    reports = []
    previous = sys.unraisablehook
    sys.unraisablehook = reports.append
    try:
        yield reports
    finally:
        sys.unraisablehook = previous


def in_python_thread(call):
    """Runs call() on a new Python thread and returns its result or raises its exception."""
    outcome = {}

    def run():
        try:
            outcome["result"] = call()
        except BaseException as error:  # noqa: BLE001 - handed back to the caller
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


CALLERS = [
    pytest.param(lambda call: call(), id="main-thread"),
    pytest.param(in_python_thread, id="python-thread"),
]


class TestManualOdometry:
    @pytest.mark.parametrize(
        "make, expected",
        [
            (ManualOdometry, Pose()),
            (lambda: ManualOdometry(Pose(1, 2, 0.5, 3)), Pose(1, 2, 0.5, 3)),
            (lambda: ManualOdometry(pose=Pose(-1, 0)), Pose(-1, 0)),
        ],
    )
    def test_initial_pose(self, make, expected):
        odometry = make()
        assert isinstance(odometry, IOdometry)
        assert odometry.get_pose() == expected

    def test_set_pose_and_poll_count(self):
        odometry = ManualOdometry()
        odometry.set_pose(Pose(1, 2, 3))
        odometry.set_pose(Pose(4, 5, 6))
        assert odometry.poll_count == 0  # setting is not polling
        assert [odometry.get_pose() for _ in range(3)] == [Pose(4, 5, 6)] * 3
        assert odometry.poll_count == 3

    def test_returned_pose_is_a_copy(self):
        odometry = ManualOdometry(Pose(1, 2))
        pose = odometry.get_pose()
        pose.x = 9.0
        assert odometry.get_pose() == Pose(1, 2)

    def test_poll_count_is_read_only(self):
        with pytest.raises(AttributeError):
            ManualOdometry().poll_count = 5

    def test_polled_from_native_thread_through_shared_base(self):
        odometry = ManualOdometry(Pose(1, 2, 0.5))
        assert hal._poll_from_native_thread(odometry, 4) == [Pose(1, 2, 0.5)] * 4
        assert odometry.poll_count == 4

    def test_poll_times_are_recorded_only_while_enabled(self):
        odometry = ManualOdometry()
        odometry.get_pose()
        assert odometry.poll_times() == []  # off by default
        before = time.monotonic()
        odometry.record_poll_times()
        hal._poll_from_native_thread(odometry, 3)
        odometry.get_pose()
        after = time.monotonic()
        odometry.record_poll_times(False)
        odometry.get_pose()
        times = odometry.poll_times()
        assert len(times) == 4  # native and Python callers alike, nothing after disabling
        assert times == sorted(times)
        assert before <= times[0] and times[-1] <= after  # the clock time.monotonic() reads
        assert odometry.poll_count == 6


class TestPythonSubclass:
    def test_base_cannot_be_instantiated(self):
        with pytest.raises(TypeError, match="abstract"):
            IOdometry()

    def test_subclass_must_call_base_init(self):
        class NoInit(IOdometry):
            def __init__(self):
                pass

            def get_pose(self):
                return Pose()

        with pytest.raises(TypeError, match="__init__"):
            NoInit()

    @pytest.mark.parametrize("caller", CALLERS)
    def test_override_is_called_through_the_bound_base_method(self, caller):
        source = Fixed(Pose(1, 2, 0.5))
        assert caller(lambda: IOdometry.get_pose(source)) == Pose(1, 2, 0.5)
        assert source.calls == 1

    def test_override_is_called_from_native_thread(self):
        source = Fixed(Pose(3, 4, 1.0))
        assert hal._poll_from_native_thread(source, 5) == [Pose(3, 4, 1.0)] * 5
        assert source.calls == 5

    def test_native_and_python_threads_poll_concurrently(self):
        source = Fixed(Pose(1, 1))
        poller = threading.Thread(target=hal._poll_from_native_thread, args=(source, 200))
        poller.start()
        from_python = [IOdometry.get_pose(source) for _ in range(200)]
        poller.join()
        assert from_python == [Pose(1, 1)] * 200
        assert source.calls == 400


class TestOverrideFailures:
    @pytest.mark.parametrize("caller", CALLERS)
    @pytest.mark.parametrize("make, error, message, from_python", FAILURES)
    def test_python_callers_see_the_original_exception(
        self, caller, make, error, message, from_python
    ):
        source = make()
        with unraisable_reports() as reports:
            with pytest.raises(error, match=re.escape(message)) as raised:
                caller(lambda: IOdometry.get_pose(source))
        if from_python:
            assert raised.value is source.error
        assert reports == []

    @pytest.mark.parametrize("make, error, message, from_python", FAILURES)
    def test_native_callers_get_a_runtime_error_and_one_report(
        self, make, error, message, from_python
    ):
        source = make()
        with unraisable_reports() as reports:
            results = hal._poll_from_native_thread(source, 3)
        # The helper converts each plain std::runtime_error into its text.
        assert all(isinstance(r, str) and error.__name__ in r and message in r for r in results)
        assert len(results) == 3
        first = reports[0]
        assert first.exc_type is error
        assert message in str(first.exc_value)
        assert (first.exc_traceback is not None) == from_python
        # The Python error state was cleared: the source still works from Python afterwards.
        with pytest.raises(error):
            IOdometry.get_pose(source)

    def test_exception_without_text_from_native_thread(self):
        class Unprintable(Exception):
            def __str__(self):
                raise RuntimeError("no text either")

        with unraisable_reports() as reports:
            results = hal._poll_from_native_thread(Raising(Unprintable()), 2)
        assert all(isinstance(r, str) and "IOdometry.get_pose" in r for r in results)
        assert reports[0].exc_type is Unprintable

    def test_reports_are_throttled_per_source(self):
        first, second = Raising(ValueError("first")), Raising(ValueError("second"))
        with unraisable_reports() as reports:
            for source in (first, second, first, second):
                hal._poll_from_native_thread(source, 10)
        # Each source's first failure is always reported, but not every one of its 20.
        assert {str(r.exc_value) for r in reports} == {"first", "second"}
        assert len(reports) < 40

    def test_recovered_source_is_polled_normally(self):
        source = Returning(None)
        with unraisable_reports():
            assert isinstance(hal._poll_from_native_thread(source, 1)[0], str)
        source.value = Pose(5, 6)
        assert hal._poll_from_native_thread(source, 2) == [Pose(5, 6)] * 2


@pytest.mark.parametrize("obj", [hal, IOdometry, ManualOdometry])
def test_documented(obj):
    assert obj.__doc__ and obj.__doc__.strip()
