"""Recordings that are damaged, edited or crafted: velmor.replay and velmor.record.replay never
call them identical, and a file that claims or asks for more than the replay's limits is refused
with one line (exit status 2) or LimitError, before anything large is allocated."""

import json
import os
import pathlib
import struct

import pytest

from recording_helpers import REPO_ROOT
from velmor import localization as loc
from velmor import record
from velmor.replay.cli import main as replay_main

COMMITTED = REPO_ROOT / "modules" / "libdrom-recording" / "tests" / "data" / "x86_64_recording.mcap"
MAGIC = b"\x89MCAP0\r\n"


def _record(opcode: int, body: bytes) -> bytes:
    return bytes([opcode]) + struct.pack("<Q", len(body)) + body


def _string(text: str | bytes) -> bytes:
    data = text.encode() if isinstance(text, str) else text
    return struct.pack("<I", len(data)) + data


def write_mcap(path: pathlib.Path, messages) -> pathlib.Path:
    """A complete MCAP file of (topic, log time ns, payload) messages, outside any chunk and
    with no CRCs (which the format allows): enough for a replay, and nothing it does not read."""
    out = MAGIC + _record(1, _string("") + _string("libdrom-test"))
    channels: dict[str, int] = {}
    for topic, _, _ in messages:
        if topic not in channels:
            channels[topic] = len(channels) + 1
            out += _record(4, struct.pack("<HH", channels[topic], 0) + _string(topic)
                           + _string("json") + struct.pack("<I", 0))
    for n, (topic, time_ns, payload) in enumerate(messages):
        out += _record(5, struct.pack("<HIQQ", channels[topic], n, time_ns, time_ns) + payload)
    out += _record(0x0F, struct.pack("<I", 0)) + _record(2, struct.pack("<QQI", 0, 0, 0)) + MAGIC
    path.write_bytes(out)
    return path


def committed_messages():
    return record.read_messages(COMMITTED)


def edited(path, edit):
    return write_mcap(path, edit(list(committed_messages())))


def doubled_odometry(messages):
    out = []
    for message in messages:
        out.append(message)
        if message[0] == record.TOPICS["odometry"]:
            out.append(message)
    return out


def without(topic):
    return lambda messages: [m for m in messages if m[0] != record.TOPICS[topic]]


def without_nth(topic, n):
    def edit(messages):
        at = [i for i, m in enumerate(messages) if m[0] == record.TOPICS[topic]][n]
        return messages[:at] + messages[at + 1:]
    return edit


def with_config(**fields):
    def edit(messages):
        out = []
        for topic, time_ns, payload in messages:
            if topic == record.TOPICS["config"]:
                document = json.loads(payload)
                document["config"].update(fields)
                payload = json.dumps(document).encode()
            out.append((topic, time_ns, payload))
        return out
    return edit


def zstd_chunk_claim(path, size):
    """102 bytes: a header and one zstd chunk whose frame claims `size` bytes but holds 16."""
    frame = (b"\x28\xb5\x2f\xfd\xe0" + struct.pack("<Q", size)
             + (1 | 1 << 1 | 16 << 3).to_bytes(3, "little") + b"\x00")
    chunk = struct.pack("<QQQI", 0, 0, size, 0) + _string("zstd") + struct.pack("<Q", len(frame))
    data = MAGIC + _record(1, _string("") + _string("")) + _record(6, chunk + frame)
    path.write_bytes(data.ljust(102, b"\x00"))
    return path


def replay_cli(capsys, *args):
    code = replay_main([os.fspath(a) for a in args] + ["--no-progress"])
    out, err = capsys.readouterr()
    return code, out, err


@pytest.mark.parametrize("name, make, status, expected", [
    ("intact", lambda p: edited(p, lambda m: m), 0, "IDENTICAL"),
    ("odometry duplicated", lambda p: edited(p, doubled_odometry), 3,
     "duplicated    200 inputs with a sequence number already seen"),
    ("no estimates", lambda p: edited(p, without("estimate")), 3, "NOTHING COMPARED"),
    ("an input missing", lambda p: edited(p, without_nth("odometry", 10)), 3,
     "gap           1 input missing after input "),
    ("an estimate missing", lambda p: edited(p, without_nth("estimate", 10)), 3,
     "unverified    1 input replayed without a recorded estimate"),
])
def test_only_a_whole_reproduced_file_is_identical_with_exit_status_0(tmp_path, capsys, name,
                                                                      make, status, expected):
    code, out, err = replay_cli(capsys, make(tmp_path / "run.mcap"))
    assert code == status, out + err
    assert expected in out
    assert ("IDENTICAL" in out) == (status == 0)
    assert "18446744073709551615" not in out


@pytest.mark.parametrize("name, make, expected", [
    ("2 GiB chunk in 102 bytes", lambda p: zstd_chunk_claim(p, 2**31), "--limit max_chunk_bytes"),
    ("1 TiB chunk in 102 bytes", lambda p: zstd_chunk_claim(p, 2**40), "--limit max_chunk_bytes"),
    ("a billion particles", lambda p: edited(p, with_config(particle_count=10**9)),
     "1000000000 particles (particle_count), more than the limit of 100000 (max_particles)"),
    ("a folder", lambda p: p.mkdir() or p, "it is a folder, not a file"),
    ("a FIFO", lambda p: os.mkfifo(p) or p, "it is a FIFO"),
])
def test_a_file_that_asks_too_much_or_is_no_file_is_one_line_and_exit_status_2(
        tmp_path, capsys, name, make, expected):
    path = make(tmp_path / "bad.mcap")
    code, out, err = replay_cli(capsys, path)
    assert code == 2 and out == ""
    line, = err.splitlines()
    assert line.startswith("velmor.replay: error: ") and expected in line and str(path) in line


def test_the_api_raises_its_documented_errors_and_limits_can_be_raised(tmp_path):
    claim = zstd_chunk_claim(tmp_path / "claim.mcap", 2**31)
    with pytest.raises(record.LimitError) as refused:
        record.replay(claim)
    assert refused.value.limit == "max_chunk_bytes" and refused.value.offset == 25
    assert isinstance(refused.value, record.ReplayError)
    with pytest.raises(OSError, match="it is a folder"):
        record.replay(tmp_path)

    many = edited(tmp_path / "many.mcap", with_config(particle_count=200_000))
    with pytest.raises(record.LimitError, match="max_particles") as refused:
        record.replay(many)
    assert refused.value.offset is None
    raised = record.ReplayLimits(max_particles=200_000, max_particle_updates=10**11)
    assert record.replay(many, limits=raised).verdict == "different"  # recorded with 128
    with pytest.raises(TypeError, match="max_particles: expected a whole number of 0 or more"):
        record.ReplayLimits(max_particles=-1)
    with pytest.raises(TypeError, match="no limit 'particles'"):
        record.ReplayLimits(particles=3)


@pytest.mark.parametrize("count", [0, -5])
def test_a_count_of_zero_or_less_still_replays_with_one_particle(tmp_path, count):
    from velmor.filter import EstimatorOptions, OdometryTracker, ParticleFilter
    from velmor.foundation import Pose

    path = tmp_path / "one.mcap"
    unit, tracker = ParticleFilter(loc.LocalizationConfig(particle_count=count, rng_seed=2),
                                   options=EstimatorOptions.specified()), \
        OdometryTracker()
    recorder = record.Recorder(path, clock="simulated", wait_when_full=True)
    recorder.attached(unit, tracker)
    for i in range(1, 30):
        recorder.set_time_ns(i * 10_000_000)
        recorder.apply(tracker, unit, Pose(0.5 + 0.01 * i, 0.5, 0.0))
    recorder.close()
    assert len(unit.weights) == 1
    result = record.replay(path)
    assert result.verdict == "identical" and result.estimates_compared == 29
    assert result.config.particle_count == count
