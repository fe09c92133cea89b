#!/usr/bin/env python3.11
"""What a hostile or broken recording of under 1 MB can cost velmor.replay: its peak memory
(maximum resident set size) and wall time, each file replayed in a process of its own under
/usr/bin/time, over hand-made files that push each of the replay's limits and over the fuzz
corpora of the MCAP reader and the replay.

    PYTHONPATH=build/<preset>/python bench/hostile_files.py [--corpus DIR]... [--jobs N]
                                                           [--keep DIR] [--json FILE]

The hand-made files: chunks claiming 2 GiB and 1 TiB in 102 bytes; a zstd bomb (1 MB that
would decompress to gigabytes of tiny messages); a billion particles in the configuration; a
recorded cloud of 100,000 identical particles (the limit) with as many inputs as the work limit
lets through; an observation with 65,536 surface measurements (the limit), repeated; an
estimator state with 100,000 history steps (the limit); duplicated and reordered inputs.
They are built with the zstd command-line tool. The bounds: 200 MB and 10 s per file; the
exit status is 1 when a file exceeds either.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
PYTHON = "/usr/bin/python3.11"
MAGIC = b"\x89MCAP0\r\n"
MEMORY_BOUND_MB = 200.0
TIME_BOUND_S = 10.0


def _record(opcode: int, body: bytes) -> bytes:
    return bytes([opcode]) + struct.pack("<Q", len(body)) + body


def _string(text: str | bytes) -> bytes:
    data = text.encode() if isinstance(text, str) else text
    return struct.pack("<I", len(data)) + data


def _zstd(data: bytes) -> bytes:
    return subprocess.run(["zstd", "-12", "-q", "-c", f"--stream-size={len(data)}"], input=data,
                          capture_output=True,
                          check=True).stdout


class File:
    """An MCAP file of JSON channels: records in zstd chunks, closed with a footer."""

    def __init__(self) -> None:
        self.out = bytearray(MAGIC + _record(1, _string("") + _string("hostile")))
        self.channels: dict[str, int] = {}
        self.sequence = 0

    def channel(self, topic: str) -> tuple[int, bytes]:
        if topic in self.channels:
            return self.channels[topic], b""
        self.channels[topic] = len(self.channels) + 1
        return self.channels[topic], _record(4, struct.pack("<HH", self.channels[topic], 0)
                                             + _string(topic) + _string("json")
                                             + struct.pack("<I", 0))

    def chunk(self, messages: list[tuple[str, bytes]]) -> "File":
        records = bytearray()
        for topic, payload in messages:
            channel, definition = self.channel(topic)
            records += definition
            self.sequence += 1
            records += _record(5, struct.pack("<HIQQ", channel, self.sequence & 0xFFFFFFFF, 0, 0)
                               + payload)
        packed = _zstd(bytes(records))
        body = struct.pack("<QQQI", 0, 0, len(records), 0) + _string("zstd")
        self.out += _record(6, body + struct.pack("<Q", len(packed)) + packed)
        return self

    def write(self, path: pathlib.Path) -> pathlib.Path:
        self.out += _record(0x0F, struct.pack("<I", 0)) + _record(2, struct.pack("<QQI", 0, 0, 0))
        path.write_bytes(bytes(self.out + MAGIC))
        return path


def _config(particle_count: int, version: int = 1) -> bytes:
    return json.dumps({"format": "libdrom.localization.flight", "format_version": version,
                       "config": {"tick_period_ms": 10, "particle_count": particle_count,
                                  "process_translation_noise_m": 0.002,
                                  "process_translation_noise_per_m": 0.02,
                                  "process_heading_noise_rad": 0.01,
                                  "process_heading_noise_per_rad": 0.05,
                                  "observation_injection_ratio": 0.35,
                                  "resample_effective_sample_ratio": 0.5, "rng_seed": 1}},
                      separators=(",", ":")).encode()


def _state(particles: int) -> bytes:
    cloud = ",".join(["[0.5,0.5,0,0," + repr(1.0 / particles) + "]"] * particles)
    rng = ",".join(str(5489 + k) for k in range(624))
    return ('{"particles":[' + cloud + '],"estimate":{"x":0.5,"y":0.5,"z":0,"heading":0},'
            '"rng":{"position":624,"state":[' + rng + ']},"tracker":{"initialized":true,'
            '"anchor":{"x":0.5,"y":0.5,"z":0,"heading":0}}}').encode()


POSE = '{"x":0.5,"y":0.5,"z":0,"heading":0}'
NO_MAP = b'{"present":false}'
TABLE = (b'{"present":true,"width_cm":300,"height_cm":200,"segments":[{"kind":"line",'
         b'"start_x":10,"start_y":50,"end_x":290,"end_y":50,"width_cm":2}]}')


def _odometry(sequence: int) -> bytes:
    return ('{"sequence":%d,"reading":%s,"step":{"kind":"motion","delta":'
            '{"x":0,"y":0,"z":0,"heading":0}}}' % (sequence, POSE)).encode()


def _estimate(sequence: int, kind: str = "odometry") -> bytes:
    return ('{"sequence":%d,"input":"%s","estimate":%s}' % (sequence, kind, POSE)).encode()


def _observation(sequence: int, measurements: int) -> bytes:
    one = '{"kind":"line","forward_cm":5,"strafe_cm":0,"detected":true,"sigma_cm":1}'
    return ('{"sequence":%d,"observation":{"pose":%s,"sigma":[0.01,0.01,"inf"],'
            '"surface_measurements":[%s]},"reading":null}'
            % (sequence, POSE, ",".join([one] * measurements))).encode()


def _start(particles: int, cloud: int, table: bytes = NO_MAP) -> list[tuple[str, bytes]]:
    return [("/localization/config", _config(particles)), ("/localization/map", table),
            ("/localization/state", _state(cloud))]


def _inputs(first: int, count: int, duplicate: bool = False) -> list[tuple[str, bytes]]:
    out = []
    for sequence in range(first, first + count):
        out += [("/localization/odometry", _odometry(sequence)),
                ("/localization/estimate", _estimate(sequence))]
        if duplicate:
            out.append(("/localization/odometry", _odometry(sequence)))
    return out


def _claim(path: pathlib.Path, size: int) -> pathlib.Path:
    frame = (b"\x28\xb5\x2f\xfd\xe0" + struct.pack("<Q", size)
             + (1 | 1 << 1 | 16 << 3).to_bytes(3, "little") + b"\x00")
    chunk = struct.pack("<QQQI", 0, 0, size, 0) + _string("zstd") + struct.pack("<Q", len(frame))
    path.write_bytes((MAGIC + _record(1, _string("") + _string("")) + _record(6, chunk + frame))
                     .ljust(102, b"\x00"))
    return path


def _bomb(path: pathlib.Path) -> pathlib.Path:
    # Chunks of 16 MiB of the smallest kept messages, until the file is about 1 MB.
    records = _inputs(1, 1)[:1]
    tiny = [("/localization/odometry", b"")] * ((16 << 20) // 31)
    f = File().chunk(_start(1, 1) + records)
    while len(f.out) < 1_000_000:
        f.chunk(tiny)
    return f.write(path)


def _estimator_history(path: pathlib.Path, steps: int) -> pathlib.Path:
    # A real estimator state (from a short simulated run), its history made as long as allowed.
    with tempfile.TemporaryDirectory() as scratch:
        run = pathlib.Path(scratch) / "run.mcap"
        subprocess.run([PYTHON, "-m", "velmor.sim", "--estimator", "--duration", "1", "--out", "",
                        "--record", os.fspath(run)], capture_output=True, check=True)
        from velmor import record

        state = json.loads(next(p for t, _, p in record.read_messages(run)
                                if t == "/localization/estimator"))
    state["options"]["history_ms"] = 60_000
    state["history"] = [[k * 600_000, 0.001, 0, 0, 0.001] for k in range(steps)]
    messages = [("/localization/config", _config(128, 2)), ("/localization/map", NO_MAP),
                ("/localization/estimator", json.dumps(state, separators=(",", ":")).encode()),
                ("/localization/state", _state(128))]
    return File().chunk(messages + _inputs(1, 100)).write(path)


def _measurements(path: pathlib.Path, measurements: int) -> pathlib.Path:
    # Observations at the measurement limit, each in a chunk of its own, on a cloud as large
    # as the work limit lets through.
    f = File().chunk(_start(50, 50, TABLE))
    for sequence in range(1, 7):
        f.chunk([("/localization/observation", _observation(sequence, measurements)),
                 ("/localization/estimate", _estimate(sequence, "observation"))])
    return f.write(path)


def _most_inputs(path: pathlib.Path) -> pathlib.Path:
    # Well-formed inputs in chunks of 8 MiB, as many as the reader's expansion limit lets a
    # file of under 1 MB hold (32 MiB plus 32 times the file's size).
    f = File().chunk(_start(128, 128))
    first, total = 1, 0
    while True:
        inputs = _inputs(first, 20_000)
        size = sum(len(p) + 31 + 128 for _, p in inputs)
        if total + size > (32 << 20) + 32 * (len(f.out) + 100_000) or len(f.out) > 900_000:
            break
        f.chunk(inputs)
        first, total = first + 20_000, total + size
    return f.write(path)


def hand_made(folder: pathlib.Path) -> list[pathlib.Path]:
    cloud = 100_000
    measurements = 65_536
    files = [
        _claim(folder / "claim-2GiB.mcap", 2**31),
        _claim(folder / "claim-1TiB.mcap", 2**40),
        _bomb(folder / "zstd-bomb.mcap"),
        _most_inputs(folder / "most-inputs.mcap"),
        File().chunk(_start(10**9, 1) + _inputs(1, 1000)).write(folder / "billion-particles.mcap"),
        # 500 inputs at the largest cloud: as much work as the default limit allows.
        File().chunk(_start(cloud, cloud)).chunk(_inputs(1, 499))
        .write(folder / "largest-cloud.mcap"),
        _measurements(folder / "many-measurements.mcap", measurements),
        _estimator_history(folder / "long-history.mcap", 100_000),
        File().chunk(_start(128, 128) + _inputs(1, 20_000, duplicate=True))
        .write(folder / "duplicated.mcap"),
        File().chunk(_start(128, 128) + _inputs(2, 5_000) + _inputs(1, 1))
        .write(folder / "reordered.mcap"),
        File().chunk(_start(128, 128) + [m for m in _inputs(1, 5_000)
                                          if m[0] != "/localization/estimate"])
        .write(folder / "no-estimates.mcap"),
    ]
    return files


def measure(path: pathlib.Path) -> dict:
    with tempfile.NamedTemporaryFile("r") as figures:
        done = subprocess.run(["/usr/bin/time", "-o", figures.name, "-f", "%M %e", PYTHON, "-m",
                               "velmor.replay", os.fspath(path), "--no-progress"],
                              capture_output=True, text=True)
        rss_kb, wall = figures.read().split()[-2:]
    said = (done.stderr if done.returncode == 2 else done.stdout).strip().splitlines()
    return {"file": path.name, "bytes": path.stat().st_size, "status": done.returncode,
            "rss_mb": int(rss_kb) / 1024, "wall_s": float(wall),
            "said": said[-1][:150] if said else "", "traceback": "Traceback" in done.stderr}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus", action="append", metavar="DIR",
                        help="a folder of inputs to replay each (default: fuzz/corpus/mcap and "
                        "fuzz/corpus/replay; --corpus '' for none)")
    parser.add_argument("--jobs", type=int, default=2, help="replays at a time (default 2)")
    parser.add_argument("--keep", metavar="DIR", help="write the hand-made files here")
    parser.add_argument("--json", metavar="FILE", help="also write every figure as JSON")
    args = parser.parse_args()
    corpora = [pathlib.Path(c) for c in (args.corpus if args.corpus is not None else
                                         [REPO / "fuzz/corpus/mcap", REPO / "fuzz/corpus/replay"])
               if c]
    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(args.keep or scratch)
        folder.mkdir(parents=True, exist_ok=True)
        crafted = hand_made(folder)
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            crafted_rows = list(pool.map(measure, crafted))
            corpus_rows = {c.name: list(pool.map(measure, sorted(p for p in c.iterdir()
                                                                  if p.is_file())))
                           for c in corpora}
    over = [r for rows in [crafted_rows, *corpus_rows.values()] for r in rows
            if r["rss_mb"] > MEMORY_BOUND_MB or r["wall_s"] > TIME_BOUND_S or r["traceback"]]
    print(f"{'file':22} {'bytes':>9} {'exit':>4} {'peak MB':>8} {'wall s':>7}  says")
    for r in crafted_rows:
        print(f"{r['file']:22} {r['bytes']:9d} {r['status']:4d} {r['rss_mb']:8.1f} "
              f"{r['wall_s']:7.2f}  {r['said']}")
    print()
    print(f"{'corpus':22} {'files':>9} {'largest':>9} {'peak MB':>8} {'wall s':>7}  exit statuses")
    for name, rows in corpus_rows.items():
        statuses = sorted({r["status"] for r in rows})
        print(f"{name:22} {len(rows):9d} {max(r['bytes'] for r in rows):9d} "
              f"{max(r['rss_mb'] for r in rows):8.1f} {max(r['wall_s'] for r in rows):7.2f}  "
              f"{statuses}")
    print()
    print(f"over {MEMORY_BOUND_MB:.0f} MB, {TIME_BOUND_S:.0f} s or with a traceback: "
          + (", ".join(r["file"] for r in over) if over else "none"))
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(
            {"hand_made": crafted_rows, "corpora": corpus_rows}, indent=2) + "\n")
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
