"""Faults a robot meets: an odometry source that throws, reads NaN or hangs, and a disk that
fills while recording. The service's tick loop must go on through each, and resume."""

from __future__ import annotations

import json
import math
import os
import subprocess
import sys
import threading
import time

import pytest

from velmor import localization as loc
from velmor import record
from velmor.foundation import Pose
from velmor.hal import IOdometry, ManualOdometry

GENEROUS = 20.0  # seconds; only reached when something is broken


def wait_until(predicate, timeout=GENEROUS):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


class FaultyOdometry(IOdometry):
    """Drives along x a millimetre a call; from call `start` on, `fault` calls misbehave."""

    def __init__(self, kind: str, start: int = 20, fault: int = 20):
        super().__init__()
        self.kind, self.start, self.stop_at = kind, start, start + fault
        self.calls = 0
        self.lock = threading.Lock()
        self.release = threading.Event()
        self.blocked = threading.Event()

    def get_pose(self):
        with self.lock:
            self.calls += 1
            calls = self.calls
        if self.start <= calls < self.stop_at:
            if self.kind == "throws":
                raise RuntimeError("encoder bus error")
            if self.kind == "blocks":
                self.blocked.set()
                self.release.wait(GENEROUS)
                self.stop_at = calls + 1  # one hang is enough
            else:
                return Pose(float(self.kind), 0.1, 0.0)
        return Pose(0.3 + 0.001 * calls, 0.5, 0.0)


@pytest.mark.parametrize("kind", ["throws", "nan", "inf", "-inf", "blocks"])
def test_odometry_faults_are_ridden_out_and_the_service_resumes(kind, monkeypatch):
    reports = []
    monkeypatch.setattr("sys.unraisablehook", reports.append)
    odometry = FaultyOdometry(kind)
    service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=1, rng_seed=3))
    if kind == "blocks":
        assert odometry.blocked.wait(GENEROUS)
        threading.Timer(1.0, odometry.release.set).start()
    assert wait_until(lambda: odometry.calls > odometry.stop_at + 30)
    pose = service.get_pose()
    service.stop()

    # The estimate follows the motion after the fault, and nothing non-finite reached it.
    assert all(math.isfinite(v) for v in (pose.x, pose.y, pose.heading))
    assert pose.x > 0.3 + 0.001 * odometry.stop_at
    if kind == "throws":
        assert reports and isinstance(reports[0].exc_value, RuntimeError)
    else:
        assert not reports


def test_stop_waits_for_a_hung_source_and_returns_once_it_does():
    odometry = FaultyOdometry("blocks", start=5, fault=1)
    service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=1))
    assert odometry.blocked.wait(GENEROUS)
    stopper = threading.Thread(target=service.stop)
    stopper.start()
    stopper.join(0.2)
    assert stopper.is_alive()  # the tick thread is inside get_pose and cannot be cut short
    odometry.release.set()
    stopper.join(GENEROUS)
    assert not stopper.is_alive()


def test_the_estimator_counts_the_ticks_a_hung_or_failing_source_costs(monkeypatch):
    """A source that hangs for a second costs about a hundred 10 ms deadlines; they are counted,
    failures too, and the loop resumes its pace."""
    from velmor.estimator import Estimator

    hung = FaultyOdometry("blocks", start=5, fault=1)
    service = Estimator(hung, loc.LocalizationConfig(tick_period_ms=10))
    assert hung.blocked.wait(GENEROUS)
    time.sleep(1.0)
    hung.release.set()
    assert wait_until(lambda: hung.calls > 30)
    stats = service.tick_stats()
    service.stop()
    assert 80 <= stats["missed"] and stats["failed"] == 0 and stats["passes"] >= 30

    monkeypatch.setattr("sys.unraisablehook", lambda report: None)
    failing = FaultyOdometry("throws", start=3, fault=5)
    service = Estimator(failing, loc.LocalizationConfig(tick_period_ms=1))
    assert wait_until(lambda: failing.calls > 20)
    service.stop()
    assert service.tick_stats()["failed"] == 5


def test_a_full_device_is_refused_at_attach_and_ticks_go_on():
    odometry = ManualOdometry()
    service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=1))
    with pytest.raises(OSError, match="No space left on device") as error:
        record.attach(service, "/dev/full")
    assert "\n" not in str(error.value)
    polls = odometry.poll_count
    assert wait_until(lambda: odometry.poll_count > polls + 50)
    service.stop()


# A size limit on the child's files makes its writes fail as on a full disk (EFBIG once the
# file reaches the limit, SIGXFSZ ignored), with no mount needed.
FULL_DISK_RUN = """
import json, resource, signal, sys, time
from velmor import localization as loc, record
from velmor.foundation import Pose
from velmor.hal import ManualOdometry

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), int(sys.argv[2])))
odometry = ManualOdometry()
service = loc.Localization(odometry, loc.LocalizationConfig(tick_period_ms=1))
recorder = record.attach(service, sys.argv[1], chunk_duration_s=0.02, particle_snapshot_hz=0)
step = 0
while recorder.error is None and step < 200000:
    step += 1
    odometry.set_pose(Pose(0.3 + 1e-5 * step, 0.5, 1e-4 * step))
    if step % 50 == 0:
        service.observe(loc.Observation(service.get_pose(), (0.02, 0.02, 0.05)))
    time.sleep(0.0005)
polls = odometry.poll_count
while odometry.poll_count < polls + 100:
    odometry.set_pose(Pose(0.3 + 1e-5 * step, 0.5, 0.0))
    time.sleep(0.001)
estimate = service.get_pose()
record.detach(service)
service.stop()
print(json.dumps({"error": recorder.error, "polls_after": odometry.poll_count - polls,
                  "finite": all(v == v for v in (estimate.x, estimate.y, estimate.heading))}))
"""


def test_disk_full_while_recording_keeps_ticking_and_the_file_replays_to_its_last_chunk(
        tmp_path):
    path = tmp_path / "full.mcap"
    limit = 120_000
    run = subprocess.run([sys.executable, "-c", FULL_DISK_RUN, str(path), str(limit)],
                         capture_output=True, text=True, timeout=120, env=os.environ.copy())
    assert run.returncode == 0, run.stderr
    outcome = json.loads(run.stdout)
    assert outcome["error"] and "\n" not in outcome["error"]
    assert "File too large" in outcome["error"] or "space" in outcome["error"]
    assert outcome["polls_after"] >= 100 and outcome["finite"]

    assert path.stat().st_size <= limit
    result = record.replay(path)
    assert result.truncated_at is not None
    assert result.all_matched and result.estimates_compared > 0
