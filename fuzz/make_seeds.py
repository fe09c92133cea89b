#!/usr/bin/python3.11
"""Rebuilds the fuzz targets' seed corpora from the project's real files.

    fuzz/make_seeds.py

Reads the committed recording (zstd chunks, decompressed with the zstd command), writes each
channel's first messages as seeds for the record decoders (first byte: the channel), a few
small uncompressed recordings cut from it for the MCAP reader and the replay, the shipped tables
(as documents, as files and as loadFromDict's binary entries), the simulator's default
configuration, and messages of the estimator's channels written as its recorder writes them
(with the recommended options, read from the package in build/default). Existing seeds are left
alone, so inputs merged in by
`scripts/fuzz --merge` stay.
"""

from __future__ import annotations

import hashlib
import json
import math
import struct
import subprocess
import sys
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RECORDING = ROOT / "modules/libdrom-recording/tests/data/x86_64_recording.mcap"
CORPUS = ROOT / "fuzz/corpus"
MAGIC = b"\x89MCAP0\r\n"

# Record decoders, in the order records_fuzzer's first byte picks them.
TOPICS = ["config", "map", "state", "odometry", "observation", "estimate", "gap", "truth"]
PER_TOPIC = 4


def records(data: bytes):
    at = 0
    while at + 9 <= len(data):
        opcode, length = struct.unpack_from("<BQ", data, at)
        yield opcode, data[at + 9 : at + 9 + length]
        at += 9 + length


def string(body: bytes, at: int) -> tuple[str, int]:
    (n,) = struct.unpack_from("<I", body, at)
    return body[at + 4 : at + 4 + n].decode(), at + 4 + n


def chunk_records(body: bytes) -> bytes:
    at = 8 + 8 + 8 + 4
    compression, at = string(body, at)
    (n,) = struct.unpack_from("<Q", body, at)
    payload = body[at + 8 : at + 8 + n]
    if compression == "":
        return payload
    return subprocess.run(["zstd", "-dc"], input=payload, capture_output=True, check=True).stdout


def read_recording(path: Path):
    data = path.read_bytes()[len(MAGIC) :]
    header = schemas_channels = b""
    topics: dict[int, str] = {}
    messages: list[tuple[int, bytes]] = []  # (opcode, record) of every message, in order
    for opcode, body in records(data):
        if opcode == 0x01:
            header = body
        elif opcode in (0x03, 0x04):
            schemas_channels += without_schema_text(opcode, body)
            if opcode == 0x04:
                (cid,) = struct.unpack_from("<H", body, 0)
                topics[cid], _ = string(body, 4)
        elif opcode == 0x06:
            for inner, inner_body in records(chunk_records(body)):
                if inner == 0x05:
                    messages.append((inner, inner_body))
                elif inner in (0x03, 0x04):
                    schemas_channels += without_schema_text(inner, inner_body)
                    if inner == 0x04:
                        (cid,) = struct.unpack_from("<H", inner_body, 0)
                        topics[cid], _ = string(inner_body, 4)
        if opcode == 0x0F:
            break
    return header, schemas_channels, topics, messages


def without_schema_text(opcode: int, body: bytes) -> bytes:
    """A schema record with its (large, unread) JSON Schema left out, to keep seeds small."""
    if opcode != 0x03:
        return record(opcode, body)
    _, at = string(body, 2)
    _, at = string(body, at)
    return record(opcode, body[:at] + struct.pack("<I", 0))


def record(opcode: int, body: bytes) -> bytes:
    return struct.pack("<BQ", opcode, len(body)) + body


def small_recording(header: bytes, schemas_channels: bytes, messages, complete: bool) -> bytes:
    """An uncompressed one-chunk recording of `messages`, closed with a data end and footer."""
    inner = b"".join(record(op, body) for op, body in messages)
    times = [struct.unpack_from("<Q", body, 6)[0] for _, body in messages] or [0]
    chunk = struct.pack("<QQQI", min(times), max(times), len(inner), zlib.crc32(inner))
    chunk += struct.pack("<I", 0) + struct.pack("<Q", len(inner)) + inner
    out = MAGIC + record(0x01, header) + schemas_channels + record(0x06, chunk)
    if not complete:
        return out
    data_crc = zlib.crc32(out)
    out += record(0x0F, struct.pack("<I", data_crc))
    out += record(0x02, struct.pack("<QQI", 0, 0, 0))
    return out + MAGIC


def put(folder: Path, name: str, data: bytes) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    if not path.exists():
        path.write_bytes(data)


def cone_seed(table: Path) -> bytes:
    """A shipped table's walls and cones for cone_fuzzer: along walls, at their end points, from
    outside the table, a ray, a half-plane and the sensors' 12.5-degree cone."""
    doc = json.loads(table.read_text())
    width, height = doc["table"]["widthCm"], doc["table"]["heightCm"]
    walls = [e for e in doc["lines"] if e["kind"] == "wall"][:63]
    out = struct.pack("<ffB", width, height, len(walls))
    for w in walls:
        # Stored as the loader stores them, y counted upwards.
        out += struct.pack("<Bffff", 1, w["startX"], height - w["startY"], w["endX"],
                           height - w["endY"])
    half = (0.976296, 0.216440)
    cones = [(width / 2, height / 2, 1, 0, *half, 400), (width / 2, height / 2, 0, 1, 1, 0, 1e30),
             (-10, 0, 1, 0, 1, 0, float("inf")), (width / 3, height / 4, -1, -1, 0, 1, 120)]
    for w in walls[:8]:
        sx, sy, ex, ey = w["startX"], height - w["startY"], w["endX"], height - w["endY"]
        cones.append((sx - (ex - sx), sy - (ey - sy), ex - sx, ey - sy, *half, 400))
        cones.append((width / 2, height / 2, sx - width / 2, sy - height / 2, 1, 0, 400))
    for c in cones[:32]:
        out += struct.pack("<7f", *c)
    return out


def compact(document) -> bytes:
    return json.dumps(document, separators=(",", ":")).encode()


def estimator_seeds() -> dict[str, bytes]:
    """Messages of the channels a recording of the estimator adds, in the recorder's layout
    (first byte: estimator_records_fuzzer's channel). The committed recording predates them."""
    sys.path.insert(0, str(ROOT / "build/default/python"))
    from velmor.estimator import EstimatorOptions

    # Flags and choices are written as integers.
    options = {k: v if isinstance(v, float) else int(v)
               for k, v in EstimatorOptions().to_dict().items()}
    pose = {"x": 0.5, "y": 1.25, "z": 0, "heading": -0.75}
    last = {"time_ns": 2000000000, "cause": 1, "short_fit": 0.125, "long_fit": 0.5,
            "since_good_fit_s": 1.5, "estimate": pose, "radius_m": 0.15, "heading_rad": 0.2,
            "redrawn": 900, "particle_count": 1024}
    detector = {"detections": 1, "short_fit": 0.25, "long_fit": 0.5, "fit_start_ns": 0,
                "fit_update_ns": 2010000000, "good_fit_ns": 1000000000, "fit_started": True,
                "has_last": True, "last": last}
    history = [[1990000000, 0.001, 0.0, 0.002, 0.001], [2000000000, 0.0015, -0.0, 0.0, 0.0015]]
    sensors = [{"kind": "line", "forward_cm": 6, "strafe_cm": -2.5, "detected": True,
                "time_ns": 1990000000},
               {"kind": "wall", "forward_cm": -11, "strafe_cm": 0, "detected": False,
                "time_ns": 2000000000}]
    reading = {"forward_cm": 5, "strafe_cm": 3, "direction_rad": 0.7853982,
               "half_angle_rad": 0.2181662, "echo": True, "distance_cm": 41.5, "sigma_cm": 1,
               "sigma_share": 0.02, "max_range_cm": 200}
    quiet = dict(reading, echo=False, distance_cm=0, direction_rad=-1.5707964)
    return {
        "state": bytes([0]) + compact({"options": options, "history": history,
                                       "sensors": sensors, "detector": detector}),
        "state-fresh": bytes([0]) + compact({"options": options, "history": [], "sensors": []}),
        "state-process-noise": bytes([0]) + compact({
            "options": options, "history": history, "sensors": sensors, "detector": detector,
            "process_noise": {"short_fit": 0.125, "long_fit": 0.75, "update_ns": 2000000000,
                              "started": True, "doubt": 0.5, "speed": 0.3,
                              "step_ns": 2000000000, "have_speed": True,
                              "slip_until_ns": 2400000000, "slipping": True}}),
        "timing-odometry": bytes([1]) + b'{"sequence":12,"input":"odometry","time_ns":120000000}',
        "timing-observation":
            bytes([1]) + b'{"sequence":13,"input":"observation","time_ns":-80000000}',
        "ranges": bytes([2]) + compact({"sequence": 13, "readings": [reading, quiet]}),
        "ranges-none": bytes([2]) + b'{"sequence":2,"readings":[]}',
    }


def scan_seeds() -> dict[str, bytes]:
    """Lidar scan records in the recorder's layout: a revolution by start angle and increment
    with missing returns, and one by an angle list with intensities (-0, a subnormal)."""
    head = {"start_time_ns": 1000000000, "revolution_ns": 100000000,
            "mount": {"forward_cm": 4, "strafe_cm": -1.5, "yaw_rad": 0.25},
            "min_range_cm": 5, "max_range_cm": 1200}
    ranges = ["inf" if k % 40 == 7 else 100 + k % 13 for k in range(360)]
    increment = dict(head, sequence=12, start_angle_rad=-3.1415927, angle_increment_rad=0.017453292,
                     angles_rad=[], ranges_cm=ranges, intensities=[])
    listed = dict(head, sequence=3, revolution_ns=66666667, start_angle_rad=0,
                  angle_increment_rad=0, angles_rad=[-0.5, -0.25, 0, 0.125, 0.5],
                  ranges_cm=[50, 51, 0, 2000, 49.5], intensities=[1, -0.0, 3.5, 1e-45, 200])
    return {"increment-360": compact(increment), "angle-list": compact(listed)}


def beacon_seeds() -> dict[str, bytes]:
    """Beacon documents beside the shipped one: listed and mirrored sides, and the faults the
    format names (a post on the table, a mirror of no side, text cut short)."""
    doc = {"format": "flowchart-beacon-map", "version": 1, "table": {"widthCm": 300, "heightCm": 200},
           "sides": [{"name": "a", "posts": [{"id": "p", "x": -6, "y": 6, "radiusCm": 4},
                                             {"id": "q", "x": 150, "y": -5, "radiusCm": 2.5}]},
                     {"name": "b", "mirrorOf": "a"}]}
    on_table = dict(doc, sides=[{"name": "a", "posts": [{"id": "p", "x": 10, "y": 10, "radiusCm": 4}]}])
    return {"two-posts.json": json.dumps(doc).encode(),
            "post-on-table.json": json.dumps(on_table).encode(),
            "mirror-unknown.json": json.dumps(dict(doc, sides=[{"name": "b", "mirrorOf": "z"}])).encode(),
            "not-json.json": b'{"format": "flowchart-beacon-map", "version": 1,\n "table": {'}


def map_dict_seed(table: Path) -> bytes:
    """A shipped table as map_dict_fuzzer reads it: width, height, then up to 16 entries of a
    kind byte (0 line, 1 wall) and five floats, in document orientation."""
    doc = json.loads(table.read_text())
    out = struct.pack("<ff", doc["table"]["widthCm"], doc["table"]["heightCm"])
    for e in doc["lines"][:16]:
        out += struct.pack("<B5f", 1 if e["kind"] == "wall" else 0, e["startX"], e["startY"],
                           e["endX"], e["endY"], e["widthCm"])
    return out


def main() -> int:
    header, schemas_channels, topics, messages = read_recording(RECORDING)
    by_topic: dict[str, list[bytes]] = {}
    for _, body in messages:
        (cid,) = struct.unpack_from("<H", body, 0)
        by_topic.setdefault(topics[cid].rsplit("/", 1)[-1], []).append(body[22:])

    for index, topic in enumerate(TOPICS):
        for payload in by_topic.get(topic, [])[:PER_TOPIC]:
            digest = hashlib.sha1(payload).hexdigest()[:12]
            put(CORPUS / "records", f"{topic}-{digest}", bytes([index]) + payload)

    # The committed recording has neither a gap nor ground truth.
    put(CORPUS / "records", "gap-written", bytes([6]) + b'{"after_sequence":12,"dropped":3}')
    put(CORPUS / "records", "truth-written",
        bytes([7]) + b'{"pose":{"x":0.5,"y":"-inf","z":-0.0,"heading":"nan"}}')

    config = by_topic["config"][0]
    put(CORPUS / "config", "recorded_config.json", config)
    put(CORPUS / "config", "assignments.txt",
        b"particle_count=256\nrng_seed=7\nobservation_injection_ratio=0.5\n")
    put(CORPUS / "config", "assignments_bad.txt", b"particle_count=1.5\nnope=1\nrng_seed=-1\n")
    default = json.loads((ROOT / "python/velmor/sim/default_config.json").read_text())
    put(CORPUS / "config", "sim_default_config.json", json.dumps(default, indent=2).encode())

    # The inputs a replay needs (config, map, state) come first; then a short run of inputs.
    head = [m for m in messages
            if topics[struct.unpack_from("<H", m[1], 0)[0]].rsplit("/", 1)[-1]
            in ("config", "map", "state")]
    rest = [m for m in messages if m not in head]
    for name, picked, complete in [
        ("short.mcap", head + rest[:12], True),
        ("short_cut.mcap", head + rest[:12], False),
        ("longer.mcap", head + rest[:80], True),
        ("header_only.mcap", [], True),
    ]:
        blob = small_recording(header, schemas_channels, picked, complete)
        put(CORPUS / "mcap", name, blob)
        put(CORPUS / "replay", name, blob)
    recorded = RECORDING.read_bytes()
    put(CORPUS / "mcap", "recorded.mcap", recorded)
    put(CORPUS / "mcap", "recorded_cut.mcap", recorded[:20000])

    for name, payload in estimator_seeds().items():
        put(CORPUS / "estimator_records", name, payload)

    for table in sorted((ROOT / "examples/tables").glob("*.ftmap.json")):
        put(CORPUS / "ftmap", table.name, table.read_bytes())
        put(CORPUS / "cone", table.name.split(".")[0] + ".bin", cone_seed(table))

    for table in sorted((ROOT / "examples/tables").glob("*.ftmap.json")):
        put(CORPUS / "ftmap_file", table.name, table.read_bytes())
        put(CORPUS / "map_dict", table.name.split(".")[0] + ".bin", map_dict_seed(table))
    small = (ROOT / "examples/tables/small.ftmap.json").read_text()
    # Broken the ways people break JSON by hand: each must be placed by line and column.
    for name, text in [("trailing_comma.json", small.replace("}\n  ]", "},\n  ]", 1)),
                       ("cut.json", small[: len(small) // 2]),
                       ("comment.json", "// a table\n" + small),
                       ("yaml.yaml", "format: flowchart-table-map\nversion: 1\n"
                                     "table: {widthCm: 200, heightCm: 100}\n")]:
        put(CORPUS / "ftmap_file", name, text.encode())
    put(CORPUS / "map_dict", "nan_size.bin", struct.pack("<ff", math.nan, 100.0)
        + struct.pack("<B5f", 1, 0.0, 0.0, 10.0, 10.0, math.inf))
    put(CORPUS / "map_dict", "bad_kind.bin", struct.pack("<ff", 200.0, 100.0)
        + struct.pack("<B5f", 0, 1.0, 2.0, 3.0, 4.0, 1.0) + struct.pack("<B5f", 2, 0, 0, 0, 0, 0))

    for name, payload in scan_seeds().items():
        put(CORPUS / "scan", name, payload)
    for beacons in sorted((ROOT / "examples/tables").glob("*.beacons.json")):
        put(CORPUS / "beacon_map", beacons.name, beacons.read_bytes())
    for name, doc in beacon_seeds().items():
        put(CORPUS / "beacon_map", name, doc)
    return 0


if __name__ == "__main__":
    sys.exit(main())
