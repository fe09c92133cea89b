"""The package's file and recording readers on malformed input: each raises its own documented
error (ConfigError, SimError, CalibrationError, FlightLogError), never a stray TypeError,
RecursionError or OverflowError, and what it accepts is within the ranges it promises."""

from __future__ import annotations

import json
import math
import pathlib
import tempfile

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from velmor import flightlog  # noqa: E402
from velmor.calibrate import Calibration, CalibrationError, load_calibration  # noqa: E402
from velmor.calibrate.model import LIMITS  # noqa: E402
from velmor.config import (FIELDS, ConfigError, load_estimator_options,  # noqa: E402
                           read_config_values)
from velmor.flightlog import FlightLogError  # noqa: E402
from velmor.sim import SimError, load_route  # noqa: E402

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
RECORDING = REPO_ROOT / "modules/libdrom-recording/tests/data/x86_64_recording.mcap"
SETTINGS = settings(max_examples=120, deadline=None, derandomize=True,
                    suppress_health_check=[HealthCheck.too_slow])

# --- random JSON, and valid documents with one part replaced by it ---------------------------

SCALARS = (st.none() | st.booleans() | st.integers(-2**70, 2**70)
           | st.sampled_from([10**400, -0.0, 1e-320, 3.5e38, 1e308, "inf", "-inf", "nan", "-nan",
                              "1.5", "", "line", "wall", "odometry"])
           | st.floats(allow_nan=False, allow_infinity=False) | st.text(max_size=6))
VALUES = st.recursive(SCALARS, lambda inner: st.lists(inner, max_size=3)
                      | st.dictionaries(st.text(max_size=8), inner, max_size=3), max_leaves=8)
# Text json.dumps never writes, which the reader must refuse all the same.
ODD_TEXTS = st.sampled_from(["[" * 5000, '{"a":' * 3000, "NaN", "[Infinity]", "1e999",
                             '{"a": 1, "a": 2}', "9" * 5000, "\ufeff{}", "", "{", "\x00"])


def _paths(value, prefix=()):
    yield prefix
    if isinstance(value, dict):
        for key, item in value.items():
            yield from _paths(item, prefix + (key,))
    elif isinstance(value, list):
        for index, item in enumerate(value):
            yield from _paths(item, prefix + (index,))


@st.composite
def mutated(draw, base):
    """base (a JSON document) with one of its parts replaced, dropped, or given a new key."""
    document = json.loads(json.dumps(base))
    path = draw(st.sampled_from(list(_paths(document))))
    if not path:
        return draw(VALUES)
    parent = document
    for key in path[:-1]:
        parent = parent[key]
    action = draw(st.sampled_from(["replace", "replace", "drop", "add"]))
    if action == "drop":
        del parent[path[-1]]
    elif action == "add" and isinstance(parent, dict):
        parent[draw(st.text(max_size=8))] = draw(VALUES)
    else:
        parent[path[-1]] = draw(VALUES)
    return document


def texts(base):
    """File contents: base mutated, written as json.dumps writes it (NaN and Infinity
    included), or odd text."""
    return mutated(base).map(json.dumps) | ODD_TEXTS


def read_text(reader, text: str):
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "input.json"
        path.write_text(text, encoding="utf-8", errors="surrogatepass")
        return reader(path)


# --- file loaders ----------------------------------------------------------------------------

CONFIG = {"particle_count": 256, "process_heading_noise_rad": 0.005, "rng_seed": 7}
CALIBRATION = Calibration(1.01, 0.98, 0.02, ci95={"distance_scale": 0.001, "turn_scale": 0.002,
                                                 "curvature": 0.003},
                          details={"fixes": 12, "starts": [[0.1, 0.2, 0.3]]}).to_json()
ROUTE = {"table": "competition", "start": {"x": 0.3, "y": 0.4, "heading_deg": 90},
         "waypoints": [{"x": 0.3, "y": 0.0, "reverse": True, "contact": True, "speed": 0.5},
                       [0.3, 1.0], [1.0, 1.0]]}
OPTIONS = {"options": {"motion_model": 1, "history_ms": 1500, "accumulate_weights": True,
                       "edge_sigma_cm": 0.25, "min_particles": 64, "max_particles": 2048}}


@SETTINGS
@given(texts(CONFIG))
def test_a_configuration_file_is_read_or_refused_with_config_error(text):
    try:
        values = read_text(read_config_values, text)
    except ConfigError:
        return
    for key, value in values.items():
        field = FIELDS[key]
        assert isinstance(value, field.kind) and not isinstance(value, bool)
        assert field.low <= value <= field.high


@SETTINGS
@given(texts(OPTIONS))
def test_an_options_file_is_read_or_refused_with_config_error(text):
    try:
        options = read_text(load_estimator_options, text)
    except ConfigError:
        return
    assert options.min_particles <= options.max_particles


@SETTINGS
@given(texts(CALIBRATION))
def test_a_calibration_file_is_read_or_refused_with_calibration_error(text):
    try:
        calibration = read_text(load_calibration, text)
    except CalibrationError:
        return
    for key, (low, high) in LIMITS.items():
        assert low <= getattr(calibration, key) <= high
    assert calibration.ci95 is None or all(math.isfinite(v) and v >= 0
                                           for v in calibration.ci95.values())


@SETTINGS
@given(texts(ROUTE))
def test_a_route_file_is_read_or_refused_with_sim_error(text):
    try:
        route = read_text(load_route, text)
    except SimError:
        return
    assert route.waypoints and all(math.isfinite(v) for v in route.start)
    for w in route.waypoints:
        assert math.isfinite(w.x) and math.isfinite(w.y)
        assert isinstance(w.reverse, bool) and isinstance(w.contact, bool)


# --- the flight log --------------------------------------------------------------------------

TIMING = "/localization/timing"


@pytest.fixture(scope="module")
def messages():
    """A short recording's input messages: the committed recording's first ones, with timing,
    a gap and ground truth added as the recorder writes them."""
    from velmor import record

    recorded = record.read_messages(RECORDING)
    head = [m for m in recorded if m[0] in ("/localization/config", "/localization/map",
                                            "/localization/state")]
    inputs = [m for m in recorded if m not in head][:60]
    extra = [(TIMING, 10, b'{"sequence":1,"input":"odometry","time_ns":10}'),
             ("/localization/truth", 20, b'{"pose":{"x":0.5,"y":0.5,"z":0,"heading":"-inf"}}'),
             ("/localization/gap", 30, b'{"after_sequence":40,"dropped":3}')]
    return head + extra + inputs


def replaced(messages, index, payload):
    return messages[:index] + [messages[index][:2] + (payload,)] + messages[index + 1:]


def test_the_recorded_messages_read(messages):
    flight = flightlog._flight("run.mcap", messages)
    assert len(flight.odometry_readings) and flight.observations and flight.gap_after == 40
    assert flight.table is not None and flight.has_truth


@SETTINGS
@given(st.data())
def test_a_flight_log_message_is_read_or_refused_with_flight_log_error(messages, data):
    # Mostly the readers' own channels, one message each time, replaced by a variant of itself.
    index = data.draw(st.integers(0, len(messages) - 1) | st.integers(0, 12))
    original = json.loads(messages[index][2])
    payload = data.draw(mutated(original).map(lambda d: json.dumps(d).encode())
                        | ODD_TEXTS.map(str.encode) | st.binary(max_size=12))
    try:
        flight = flightlog._flight("run.mcap", replaced(messages, index, payload))
    except FlightLogError as error:
        assert str(error).startswith("run.mcap: ")
        return
    assert flight.odometry_readings.dtype == float and math.isfinite(
        float(flight.odometry_readings.sum()))
    for o in flight.observations:
        assert all(math.isfinite(p) for p, fixed in zip(o.pose, o.sigma) if math.isfinite(fixed))
        assert o.reading is None or all(math.isfinite(v) for v in o.reading)


READING = {"x": 1.0, "y": 0.5, "z": 0, "heading": 0.25}


def odometry(reading=READING, sequence=5) -> bytes:
    return json.dumps({"sequence": sequence, "reading": reading,
                       "step": {"kind": "motion", "delta": READING}}).encode()


def observation(pose=READING, sigma=(0.02, 0.02, "inf"), reading=None) -> bytes:
    return json.dumps({"sequence": 6, "observation": {"pose": pose, "sigma": list(sigma),
                                                      "surface_measurements": []},
                       "reading": reading}).encode()


@pytest.mark.parametrize("topic, payload, message", [
    ("odometry", b"[1, 2]", r"ns \(message 0\): expected an object, not \[1, 2\]"),
    ("odometry", b"[" * 100_000, "nested too deeply"),
    ("odometry", b'{"sequence": 1e999}', "beyond the range"),
    ("odometry", b'{"sequence": NaN}', "NaN is not a JSON number"),
    ("odometry", b"\xff", "not UTF-8"),
    ("odometry", odometry(sequence=-1), "sequence: expected a non-negative integer"),
    ("odometry", odometry(sequence=2**64), "sequence: expected a non-negative integer"),
    ("odometry", odometry(sequence=3.0), "sequence: expected a non-negative integer"),
    ("odometry", odometry(dict(READING, x="nan")), "reading: .* is not finite"),
    ("odometry", odometry(dict(READING, y=10**400)), "reading.y: .* is out of range"),
    ("odometry", odometry(dict(READING, y=1e39)), "reading.y: .* is out of range"),
    ("odometry", odometry(dict(READING, heading="0.5")), "reading.heading: expected a number"),
    ("odometry", odometry({"x": 1, "y": 2, "heading": 0}), "reading.z: missing"),
    ("observation", observation(dict(READING, y="nan")), "pose.y: nan is not finite"),
    ("observation", observation(sigma=(1e38, "inf", "inf")), "sigma: 1e.38 on x is too large"),
    ("observation", observation(sigma=(1, 2)), "sigma: expected 3 values"),
    ("estimate", b'{"sequence": 1, "input": "tick", "estimate": {}}', "input: expected one of"),
    ("timing", b'{"sequence": 1, "input": "odometry", "time_ns": 2e3}', "time_ns: expected an "),
    ("map", b'{"present": 1}', "present: expected true or false"),
    ("map", b'{"present": true, "width_cm": 1, "height_cm": 1, "segments": [{"kind": "x"}]}',
     "segments.kind: expected one of line, wall"),
    ("gap", b'{"after_sequence": 3, "dropped": -1}', "dropped: expected a non-negative"),
    ("config", b'{"format_version": 1, "config": [["a", 1]]}', "config: expected an object"),
])
def test_a_bad_message_names_the_file_the_message_and_the_field(topic, payload, message):
    with pytest.raises(FlightLogError, match=message) as error:
        flightlog._flight("run.mcap", [(f"/localization/{topic}", 70, payload)])
    assert str(error.value).startswith(f"run.mcap: the {topic} message at log time 70 ns")


def test_what_the_filter_leaves_alone_reads():
    # A pose that is not finite on an axis the observation leaves free, and a re-anchoring
    # reading the filter did not anchor on.
    flight = flightlog._flight("run.mcap", [
        ("/localization/observation", 1, observation(dict(READING, heading="nan"),
                                                     reading=dict(READING, x="-inf")))])
    (o,) = flight.observations
    assert math.isnan(o.pose[2]) and o.reading is None and o.axes == (True, True, False)


@pytest.mark.parametrize("route, message", [
    ({"waypoints": [[0, 0], [1, "1"]]}, r"route\[1\]\[1\]: expected a number, not '1'"),
    ({"waypoints": [[0, 0], [1, 10**400]]}, r"route\[1\]\[1\]: expected a finite number"),
    ({"waypoints": [[0, 0], {"x": 1, "y": 1, "reverse": "no"}]},
     r"route\[1\].reverse: expected true or false, not 'no'"),
    ({"start": {"x": 0, "y": 0, "heading": 90}, "waypoints": [[1, 1]]},
     "route.start: a start object needs x and y and may have heading_deg"),
    ({"start": "ab", "waypoints": [[1, 1]]}, "route.start: a start is"),
    ({"start": [0, 0, 0, 0], "waypoints": [[1, 1]]}, "route.start: a start is"),
    ({"start": [0, 0, None], "waypoints": [[1, 1]]}, r"route.start\[2\]: expected a number"),
])
def test_a_bad_route_names_the_field(route, message):
    from velmor.sim import parse_route

    with pytest.raises(SimError, match=message):
        parse_route(route)
