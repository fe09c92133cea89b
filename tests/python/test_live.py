"""The live view (velmor.live): a simulated run served by velmor.sim --serve is read by an
independent Node client of the viewer's protocol (tools/live-check), over each subprotocol, with
every message validated against the published schemas; hostile clients earn status errors while
a live service keeps ticking; and headless Chromium draws our page, live and from a recording,
with the table and the cloud where they belong."""

from __future__ import annotations

import json
import math
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

from velmor import hal, live, localization as loc
from velmor.foundation import Pose

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECKER = REPO_ROOT / "tools" / "live-check" / "check.mjs"
VIEW = (800, 600)  # the screenshot's window
PANEL = 40  # the page's panel above its canvas
SIDE = 200  # the page's side panel right of its canvas (readout, scale, legend)
MARGIN = 20  # the page's margin around the table
TABLE = (3.0, 2.0)  # the competition table, metres
BORDER, PARTICLE, ESTIMATE = (128, 128, 128), (214, 39, 40), (31, 79, 214)


def _node() -> str:
    node = shutil.which("node") or shutil.which("nodejs")
    if node is None:
        pytest.skip("Node.js is not installed (scripts/setup installs it)")
    if not (CHECKER.parent / "node_modules" / "ws").is_dir():
        pytest.fail(f"{CHECKER.parent}/node_modules is missing: run scripts/setup")
    return node


def _check(url: str, *options: str) -> subprocess.Popen:
    return subprocess.Popen([_node(), str(CHECKER), url, *options], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def _summary(process: subprocess.Popen) -> dict:
    out, err = process.communicate(timeout=60)
    assert process.returncode == 0, f"live-check failed: {err}{out}"
    return json.loads(out)


def _start(*argv: str) -> tuple[subprocess.Popen, str]:
    """Starts a velmor tool that serves; returns it and the address it printed."""
    env = {**os.environ, "PYTHONUNBUFFERED": "1", "PYTHONFAULTHANDLER": "1"}
    process = subprocess.Popen([sys.executable, "-m", *argv], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env)
    line = process.stdout.readline()
    if "http://" not in line:
        process.kill()
        pytest.fail(f"{argv[0]} did not serve: {line}{process.stderr.read()}")
    url = line[line.index("http://"):].split()[0]
    return process, url


@pytest.fixture(scope="module")
def served_sim(tmp_path_factory):
    """velmor.sim --serve, recording the same run through the tee; stopped after the module."""
    recording = tmp_path_factory.mktemp("live") / "run.mcap"
    process, url = _start("velmor.sim", "--serve", "0", "--duration", "25", "--out", "",
                          "--record", str(recording))
    yield url, recording, process
    process.send_signal(signal.SIGINT)
    process.communicate(timeout=30)


def test_each_subprotocol_gets_every_channel_in_the_published_schemas(served_sim):
    url, _, _ = served_sim
    ws = url.replace("http://", "ws://")
    clients = [_check(ws, "--subprotocol", protocol, "--seconds", "1.5")
               for protocol in ("foxglove.websocket.v1", "foxglove.sdk.v1")]
    for protocol, summary in zip(("foxglove.websocket.v1", "foxglove.sdk.v1"),
                                 map(_summary, clients)):
        assert summary["subprotocol"] == protocol
        assert summary["serverInfo"]["capabilities"] == ["time"]
        assert summary["channels"] == 12 and summary["invalid"] == 0
        assert set(summary["messages"]) == {
            "/localization/pose", "/localization/particles", "/table", "/tf",
            "/localization/uncertainty", "/odometry/pose", "/sensors/hits"}
        assert summary["messages"]["/localization/pose"] > 50  # 100 Hz ticks
        assert summary["times"] > 0 and summary["statuses"] == []


def test_a_late_page_is_offered_the_run_so_far_thinned(served_sim):
    url, _, _ = served_sim
    time.sleep(1.0)  # a second of the run at least
    with urllib.request.urlopen(url + "history.json", timeout=10) as response:
        history = json.load(response)
    by_topic: dict[str, list[float]] = {}
    for m in history["messages"]:
        by_topic.setdefault(m["topic"], []).append(m["t"])
    assert len(by_topic["/table"]) == 1
    for topic in ("/localization/pose", "/odometry/pose"):
        times = by_topic[topic]
        assert len(times) >= 5 and times[-1] - times[0] >= 0.8
        assert min(b - a for a, b in zip(times, times[1:])) >= 0.2 - 1e-6  # five a second
    clouds = by_topic["/localization/particles"]
    assert 1 <= len(clouds) <= 10
    # Each with its ellipse, but the one from before the start snap, when there is no estimate.
    ellipses = by_topic["/localization/uncertainty"]
    assert set(ellipses) <= set(clouds) and len(ellipses) >= len(clouds) - 1
    assert history["left_out"] == 0


def test_a_client_offering_no_known_subprotocol_or_too_many_clients_are_refused():
    with live.serve(None, max_clients=1) as server:
        ws = f"ws://127.0.0.1:{server.port}/"
        first = _check(ws, "--seconds", "1.5")
        time.sleep(0.7)
        refused = subprocess.run([_node(), str(CHECKER), ws, "--seconds", "0.2"],
                                 capture_output=True, text=True, timeout=30)
        assert refused.returncode == 1 and "HTTP 503" in refused.stderr
        _summary(first)
        unknown = subprocess.run([_node(), str(CHECKER), ws, "--subprotocol", "chat"],
                                 capture_output=True, text=True, timeout=30)
        assert unknown.returncode == 1 and "HTTP 400" in unknown.stderr
        assert server.stats()["clients_refused"] == 1


def test_hostile_and_stalled_clients_earn_status_errors_while_the_service_keeps_ticking(
        tables_dir):
    from velmor.map import WorldMap

    table = WorldMap()
    table.load_ftmap(tables_dir / "competition.ftmap.json")
    odometry = hal.ManualOdometry()
    config = loc.LocalizationConfig(particle_count=128, rng_seed=3)
    service = loc.Localization(odometry, config, table)
    try:
        service.observe(loc.Observation(Pose(1.0, 1.0, 0.0), (0.02, 0.02, 0.05)))
        with live.serve(service) as server:
            ws = f"ws://127.0.0.1:{server.port}/"
            before = server.stats()["inputs"]
            clients = [_check(ws, "--hostile", "--seconds", "2"),
                       _check(ws, "--stall", "--seconds", "2"),
                       _check(ws, "--seconds", "2")]
            for k in range(250):  # the robot drives on meanwhile
                odometry.set_pose(Pose(0.001 * k, 0.0, 0.0))
                time.sleep(0.01)
            hostile, _, calm = map(_summary, clients)
            stats = server.stats()
        assert hostile["hostile"]["unanswered"] == []
        assert all(s["level"] == 2 for s in hostile["statuses"])
        # After all that, its own subscriptions work like anyone's.
        assert hostile["messages"]["/localization/pose"] > 20
        assert calm["messages"]["/localization/pose"] > 20 and calm["statuses"] == []
        assert stats["inputs"] - before > 100 and stats["events_dropped"] == 0
        assert stats["client_errors"] >= len(hostile["hostile"]["expected"])
    finally:
        service.stop()


def test_a_server_killed_mid_run_leaves_its_recording_its_port_and_no_waiting_client(tmp_path):
    from velmor import record

    recording = tmp_path / "killed.mcap"
    process, url = _start("velmor.sim", "--serve", "0", "--duration", "25", "--out", "",
                          "--record", str(recording))
    client = _check(url.replace("http://", "ws://"), "--seconds", "20")
    time.sleep(3.5)  # a few of the recorder's one-second chunks
    process.kill()
    process.communicate(timeout=30)

    # The viewer learns at once that the server is gone instead of waiting on a dead socket.
    out, err = client.communicate(timeout=10)
    assert client.returncode == 1 and "closed the connection" in err, err + out
    info = record.inspect(recording)
    assert not info["complete"] and info["chunks"] >= 2
    result = record.replay(recording)
    assert result.all_matched and result.estimates_compared > 100
    port = int(url.split(":")[2].strip("/"))
    with live.serve(None, port=port) as again:
        assert again.port == port


def test_distance_readings_and_a_noticed_collision_reach_the_viewer_channels():
    from velmor.estimator import EstimatorOptions, RangeReading
    from velmor.filter import OdometryTracker, ParticleFilter
    from velmor.map import WorldMap

    table = WorldMap()
    table.width_cm, table.height_cm = 300.0, 200.0  # no line anywhere: a line reading is news
    options = EstimatorOptions.specified(detect_collisions=True, unexplained_reading_cm=5.0)
    f = ParticleFilter(loc.LocalizationConfig(particle_count=128, rng_seed=3), table, options)
    tracker = OdometryTracker()
    readings = [RangeReading(distance_cm=200.0), RangeReading(direction_rad=1.5, echo=False)]
    with live.serve(None) as server:
        server.attached(f, tracker)
        client = _check(f"ws://127.0.0.1:{server.port}/", "--seconds", "4")
        deadline = time.monotonic() + 30.0
        while server.stats()["clients"] == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)  # it subscribes
        f.advance_clock(0)
        tracker.observe(f, loc.Observation(Pose(1.0, 1.0, 0.0), (0.005, 0.005, 0.01)),
                        recorder=server)
        for step in range(1, 31):
            f.advance_clock(step * 10_000_000)
            o = loc.Observation(Pose(1.0, 1.0, 0.0), (math.inf, math.inf, math.inf))
            o.surface_measurements = [loc.SurfaceMeasurement(loc.SurfaceKind.LINE, (0.0, 0.0),
                                                             step == 25, 0.7)]
            tracker.observe(f, o, recorder=server, ranges=readings)
            time.sleep(0.02)
        summary = _summary(client)
    assert f.recovery_status().detections == 1
    assert summary["invalid"] == 0
    # A client slow to subscribe still gets each channel's latest message.
    assert 1 <= summary["messages"]["/sensors/ranges"] <= 30
    assert summary["messages"]["/localization/collisions"] == 1


def test_plain_http_serves_the_page_and_nothing_else():
    with live.serve(None) as server:
        with urllib.request.urlopen(server.url, timeout=10) as page:
            assert page.headers["Content-Type"].startswith("text/html")
            assert b"<canvas" in page.read()
        for path, method, status in (("recording.json", "GET", 404), ("../etc/passwd", "GET", 404),
                                     ("", "POST", 405)):
            request = urllib.request.Request(server.url + path, method=method, data=None)
            with pytest.raises(urllib.error.HTTPError) as error:
                urllib.request.urlopen(request, timeout=10)
            assert error.value.code == status


def _exchange(port: int, request: bytes, more: bytes = b"") -> bytes:
    """Sends a raw request (and then `more`, as a client that keeps talking would); returns all
    the server answered before it closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(request)
        try:
            conn.sendall(more)
        except OSError:
            pass  # the server may already have closed its side
        answer = b""
        while chunk := conn.recv(65536):
            answer += chunk
    return answer


_UPGRADE = (b"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            b"Sec-WebSocket-Protocol: foxglove.websocket.v1\r\n\r\n")


@pytest.mark.parametrize("request_bytes, more, status, says", [
    (b"GET /status.json HTTP/1.1\r\n\r\n", b"", 200, b'"max_viewers":8'),
    (b"GET /" + b"a" * 3000 + b" HTTP/1.1\r\n\r\n", b"", 414, b"URL"),
    # Refused before the client has finished sending: the answer still arrives.
    (b"GET /" + b"a" * 9000, b"a" * 100_000, 414, b"URL"),
    (b"GET / HTTP/1.1\r\nX-Big: " + b"b" * 9000 + b"\r\n\r\n", b"", 431, b"headers"),
    (b"GET / HTTP/1.1\r\n" + b"X-Many: c\r\n" * 1000, b"X-Many: c\r\n" * 1000, 431, b"headers"),
    (b"NOT HTTP AT ALL\r\n\r\n", b"", 400, b"not an HTTP request"),
], ids=["status", "long URL", "long URL still sending", "large header", "many headers",
        "not HTTP"])
def test_malformed_and_oversized_requests_get_their_status(request_bytes, more, status, says):
    with live.serve(None) as server:
        answer = _exchange(server.port, request_bytes, more)
    assert answer.startswith(f"HTTP/1.1 {status} ".encode()), answer[:200]
    assert says in answer


def test_a_refused_viewer_is_told_why_and_the_status_says_the_viewers_are_full():
    with live.serve(None, max_clients=1) as server:
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as first:
            first.sendall(_UPGRADE)
            assert first.recv(4096).startswith(b"HTTP/1.1 101 ")
            refused = _exchange(server.port, _UPGRADE)
            assert refused.startswith(b"HTTP/1.1 503 ")
            assert b"too many viewers: 1 of 1 connected" in refused
            assert b"Retry-After: 5" in refused
            with urllib.request.urlopen(server.url + "status.json", timeout=10) as response:
                assert json.load(response) == {"viewers": 1, "max_viewers": 1,
                                               "recording": False}


# A server in a child process whose descriptor limit is a little above what it already holds.
_LIMITED_SERVER = """
import json, os, resource, sys
from velmor import live
held = len(os.listdir("/proc/self/fd"))
resource.setrlimit(resource.RLIMIT_NOFILE, (held + int(sys.argv[1]), resource.getrlimit(
    resource.RLIMIT_NOFILE)[1]))
with live.serve(None, max_handshakes=int(sys.argv[2])) as server:
    print(server.port, flush=True)
    sys.stdin.readline()
    print(json.dumps(server.stats()), flush=True)
"""


def _cpu_seconds(pid: int) -> float:
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_idle_connections_beyond_the_descriptor_limit_neither_spin_nor_lock_out_a_viewer():
    # 24 spare descriptors against a cap of 32 connections in their request: the server runs out
    # of descriptors and must shed or wait, not spin; 200 idle connections come and stay.
    server = subprocess.Popen([sys.executable, "-c", _LIMITED_SERVER, "24", "32"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    idle: list[socket.socket] = []
    try:
        port = int(server.stdout.readline())
        for _ in range(200):
            idle.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        time.sleep(0.5)  # the flood is taken in
        before = _cpu_seconds(server.pid)
        time.sleep(1.0)
        busy = _cpu_seconds(server.pid) - before
        # A spinning accept loop takes a whole core; a generous bound for a loaded machine.
        assert busy < 0.5, f"the server used {busy:.2f} s of CPU in 1 s of idle connections"
        # A well-behaved viewer still gets its page and its WebSocket.
        page = _exchange(port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        assert page.startswith(b"HTTP/1.1 200 ") and b"<canvas" in page
        with socket.create_connection(("127.0.0.1", port), timeout=10) as viewer:
            viewer.sendall(_UPGRADE)
            assert viewer.recv(4096).startswith(b"HTTP/1.1 101 ")
        out, _ = server.communicate("\n", timeout=30)
        stats = json.loads(out.splitlines()[-1])
    finally:
        for conn in idle:
            conn.close()
        if server.poll() is None:
            server.kill()
            server.communicate()
    assert stats["handshakes_dropped"] >= 200 - 32
    assert stats["accept_pauses"] > 0
    assert stats["http_requests"] >= 1


@pytest.mark.parametrize("call, error", [
    (lambda: live.serve(None, port=70000), ValueError),
    (lambda: live.serve(None, host="not an address"), ValueError),
    (lambda: live.serve(None, cloud_hz=-1.0), ValueError),
    (lambda: live.serve(object()), TypeError),
    (lambda: live.serve_recording("/nonexistent/run.mcap"), OSError),
    (lambda: live.serve_recording(__file__, speed=0.0), ValueError),
    (lambda: live.tee([]), ValueError),
])
def test_bad_arguments_are_refused(call, error):
    with pytest.raises(error):
        call()


def test_a_port_in_use_is_an_os_error():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        with pytest.raises(OSError, match="cannot listen on 127.0.0.1"):
            live.serve(None, port=taken.getsockname()[1])


# The page, drawn by headless Chromium.

def _screenshot(url: str, path: pathlib.Path, wait_ms: int):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        pytest.skip("Chromium is not installed (scripts/setup installs it)")
    done = subprocess.run([_node(), str(CHECKER.with_name("screenshot.mjs")), chromium, url,
                           str(path), "--wait", str(wait_ms), "--size", f"{VIEW[0]}x{VIEW[1]}"],
                          capture_output=True, text=True, timeout=90)
    assert done.returncode == 0, done.stderr
    from PIL import Image

    return Image.open(path).convert("RGB")


def _to_pixel(x: float, y: float) -> tuple[float, float]:
    """Where the page draws a point of the table (the page's layout, restated)."""
    width, height = VIEW[0] - SIDE, VIEW[1] - PANEL
    scale = min((width - 2 * MARGIN) / TABLE[0], (height - 2 * MARGIN) / TABLE[1])
    return ((width - TABLE[0] * scale) / 2 + x * scale,
            PANEL + (height + TABLE[1] * scale) / 2 - y * scale)


def _pixels(image, color, tolerance=20):
    width, height = image.size
    data = image.load()
    return [(px, py) for py in range(PANEL, height) for px in range(width - SIDE)
            if all(abs(a - b) <= tolerance for a, b in zip(data[px, py], color))]


def _check_drawing(image, estimate: tuple[float, float] | None):
    # The table's border runs along the fitted rectangle.
    for x, y in ((0.0, 1.0), (3.0, 1.0), (1.5, 0.0), (1.5, 2.0)):
        px, py = _to_pixel(x, y)
        near = [image.getpixel((int(px) + dx, int(py) + dy)) for dx in (-1, 0, 1)
                for dy in (-1, 0, 1)]
        assert any(all(abs(a - b) <= 30 for a, b in zip(p, BORDER)) for p in near), (x, y)
    cloud = _pixels(image, PARTICLE)
    assert len(cloud) >= 8, "no particle cloud drawn"
    cx = sum(p[0] for p in cloud) / len(cloud)
    cy = sum(p[1] for p in cloud) / len(cloud)
    left, top = _to_pixel(0.0, TABLE[1])
    right, bottom = _to_pixel(TABLE[0], 0.0)
    assert left < cx < right and top < cy < bottom
    marker = _pixels(image, ESTIMATE)
    assert marker, "no estimate drawn"
    mx = sum(p[0] for p in marker) / len(marker)
    my = sum(p[1] for p in marker) / len(marker)
    assert abs(mx - cx) < 25 and abs(my - cy) < 25  # the cloud sits around the estimate
    if estimate is not None:
        ex, ey = _to_pixel(*estimate)
        assert abs(cx - ex) < 15 and abs(cy - ey) < 15, ((cx, cy), (ex, ey))


class _Page:
    """One page in headless Chromium (tools/live-check/page.mjs), kept open while the server
    under it changes."""

    def __init__(self):
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if chromium is None:
            pytest.skip("Chromium is not installed (scripts/setup installs it)")
        self.process = subprocess.Popen(
            [_node(), str(CHECKER.with_name("page.mjs")), chromium, "--size",
             f"{VIEW[0]}x{VIEW[1]}"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        assert self._answer()["ready"]

    def _answer(self) -> dict:
        line = self.process.stdout.readline()
        if not line:
            pytest.fail(f"page.mjs ended: {self.process.stderr.read()}")
        return json.loads(line)

    def do(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        answer = self._answer()
        assert answer["ok"], answer
        return answer.get("value")

    def wait_for(self, expression: str, what: str, bound_s: float = 30.0):
        """Polls until the expression is truthy; the bound only keeps a broken run from hanging."""
        deadline = time.monotonic() + bound_s
        while time.monotonic() < deadline:
            value = self.do(eval=expression)
            if value:
                return value
            time.sleep(0.1)
        pytest.fail(f"the page never {what}: {self.do(eval='velmor.connection()')}")

    def shot(self, tmp_path: pathlib.Path, name: str):
        self.do(screenshot=str(tmp_path / name))
        folder = os.environ.get("VELMOR_LIVE_SHOTS")
        if folder:
            shutil.copy(tmp_path / name, pathlib.Path(folder) / name)

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.write('{"quit": true}\n')
            self.process.stdin.flush()
            self.process.communicate(timeout=30)


DRAWING = ("velmor.connection().state === 'connected' && velmor.state().table !== null && "
           "(velmor.state().counts['/localization/pose'] || 0) > 0")


def test_the_page_reconnects_when_its_server_restarts_and_resumes_its_subscriptions(tmp_path):
    process, url = _start("velmor.sim", "--serve", "0", "--duration", "60", "--out", "")
    port = url.split(":")[2].strip("/")
    page = _Page()
    try:
        page.do(open=url)
        page.wait_for(DRAWING, "drew the run")
        topics = page.do(eval="velmor.subscriptions()")
        assert "/localization/pose" in topics and len(topics) == 12
        page.shot(tmp_path, "live-connected.png")

        process.kill()
        process.communicate(timeout=30)
        status = page.wait_for("['disconnected', 'gone'].includes(velmor.connection().state) && "
                               "velmor.connection()", "noticed the server went away")
        assert "retrying in" in status["reason"]
        # Still gone at the next attempts: the page says so instead of freezing.
        status = page.wait_for("velmor.connection().state === 'gone' && velmor.connection()",
                               "said the server is gone")
        assert f"no answer from 127.0.0.1:{port}" in status["reason"]
        page.shot(tmp_path, "live-reconnecting.png")

        process, _ = _start("velmor.sim", "--serve", port, "--duration", "60", "--out", "")
        # The faded drawing of the old run still counts as drawn: wait for the subscriptions.
        page.wait_for(f"velmor.connection().connects >= 2 && "
                      f"velmor.subscriptions().length === {len(topics)} && ({DRAWING})",
                      "drew the restarted run")
        assert page.do(eval="velmor.subscriptions()") == topics
    finally:
        page.close()
        process.kill()
        process.communicate(timeout=30)


def test_a_page_refused_for_too_many_viewers_says_so_and_comes_in_when_there_is_room(tmp_path):
    with live.serve(None, max_clients=1) as server:
        page = _Page()
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as other:
                other.sendall(_UPGRADE)
                assert other.recv(4096).startswith(b"HTTP/1.1 101 ")
                page.do(open=server.url)
                status = page.wait_for("velmor.connection().state === 'refused' && "
                                       "velmor.connection()", "said it was refused")
                assert "too many viewers (1 of 1 connected)" in status["reason"]
                page.shot(tmp_path, "live-refused.png")
            page.wait_for("velmor.connection().state === 'connected'", "came in")
            assert server.stats()["clients_refused"] >= 1
        finally:
            page.close()


def test_the_page_draws_the_live_run(tmp_path):
    # A run of its own: on a loaded machine the module's shared run may be over by now, and a
    # page whose server has gone fades its drawing.
    process, url = _start("velmor.sim", "--serve", "0", "--duration", "60", "--out", "")
    try:
        # A loaded machine may not have drawn within 2 s; a second look waits longer.
        try:
            _check_drawing(_screenshot(url, tmp_path / "live.png", 2000), None)
        except AssertionError:
            _check_drawing(_screenshot(url, tmp_path / "live.png", 8000), None)
    finally:
        process.send_signal(signal.SIGINT)
        process.communicate(timeout=30)


def test_the_page_draws_a_recording_with_its_timeline(served_sim, tmp_path):
    url, recording, sim = served_sim
    # The run ends by itself: standing at its end, the last cloud lies around the last estimate.
    sim.communicate(timeout=60)
    process, url = _start("velmor.replay", str(recording), "--serve", "0", "--speed", "20")
    try:
        with urllib.request.urlopen(url + "recording.json", timeout=10) as response:
            document = json.load(response)
        poses = [m for m in document["messages"] if m["topic"] == "/localization/pose"]
        assert len(poses) > 100 and document["end_ns"] > document["start_ns"]
        assert {m["topic"] for m in document["messages"]} >= {
            "/table", "/localization/particles", "/odometry/pose", "/localization/uncertainty"}
        # The timeline starts at the end: the last estimate, with its cloud around it.
        last = poses[-1]["message"]["pose"]["position"]
        image = _screenshot(url, tmp_path / "recording.png", 2000)
        _check_drawing(image, (last["x"], last["y"]))
        docs_image = os.environ.get("VELMOR_LIVE_SCREENSHOT")
        if docs_image:
            shutil.copy(tmp_path / "recording.png", docs_image)
    finally:
        process.send_signal(signal.SIGINT)
        try:
            out, err = process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            process.send_signal(signal.SIGABRT)  # the fault handler prints where it waits
            out, err = process.communicate(timeout=30)
            pytest.fail(f"velmor.replay --serve did not stop on SIGINT:\n{err}")
    assert process.returncode == 0, err


def test_a_served_recording_shows_its_distance_readings(tmp_path):
    from velmor import sim
    from velmor.config import load_estimator_options as estimator_options

    path = tmp_path / "ranges.mcap"
    sim.run(sim.SimConfig(seed=2, duration=1.0, scenario="ranges",
                          estimator=estimator_options(), record=path))
    with live.serve_recording(path, speed=100.0) as server:
        with urllib.request.urlopen(server.url + "recording.json", timeout=10) as response:
            document = json.load(response)
    rays = [m["message"] for m in document["messages"] if m["topic"] == "/sensors/ranges"]
    assert len(rays) >= 15  # four sensors at 20 Hz for a second
    lines = rays[-1]["entities"][0]["lines"][0]
    assert len(lines["points"]) == len(lines["colors"]) == 4 * 3 * 2  # edges and ray per sensor


def _mcap(path: pathlib.Path, messages: list[tuple[str, bytes]]) -> None:
    """A minimal unchunked MCAP file of JSON messages, one channel per topic, 10 ms apart."""
    import struct

    def string(text: str) -> bytes:
        return struct.pack("<I", len(text)) + text.encode()

    def record(opcode: int, body: bytes) -> bytes:
        return struct.pack("<BQ", opcode, len(body)) + body

    out = b"\x89MCAP0\r\n" + record(0x01, string("") + string("a test"))
    channels: dict[str, int] = {}
    for k, (topic, data) in enumerate(messages):
        if topic not in channels:
            channels[topic] = len(channels) + 1
            out += record(0x04, struct.pack("<HH", channels[topic], 0) + string(topic)
                          + string("json") + struct.pack("<I", 0))
        t = (k + 1) * 10_000_000
        out += record(0x05, struct.pack("<HIQQ", channels[topic], k, t, t) + data)
    out += record(0x0F, struct.pack("<I", 0)) + record(0x02, struct.pack("<QQI", 0, 0, 0))
    path.write_bytes(out + b"\x89MCAP0\r\n")


def test_a_served_recording_leaves_out_messages_it_cannot_draw_and_says_so(tmp_path):
    pose = {"position": {"x": 1.0, "y": 1.0, "z": 0.0},
            "orientation": {"x": 0.0, "y": 0.0, "z": 0.0, "w": 1.0}}
    good_cloud = json.dumps({"frame_id": "table", "poses": [pose] * 3}).encode()
    path = tmp_path / "crafted.mcap"
    _mcap(path, [
        ("/localization/estimate", json.dumps(
            {"sequence": 1, "input": "odometry",
             "estimate": {"x": 1, "y": 1, "z": 0, "heading": 0}}).encode()),
        ("/localization/particles", b'{"poses": [1, 2, 3]}'),
        ("/localization/particles", b'{"poses": ["a"]}'),
        ("/localization/particles", good_cloud),
        ("/localization/pose", b'{"pose": '),
        ("/localization/pose", json.dumps({"pose": pose}).encode()),
    ])
    process, url = _start("velmor.replay", str(path), "--serve", "0", "--speed", "20")
    try:
        with urllib.request.urlopen(url + "recording.json", timeout=10) as response:
            document = json.load(response)
    finally:
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=60)
    assert process.returncode == 0, err
    assert "left out 3 recorded messages" in err and "/localization/particles: poses[0]" in err
    assert document["left_out"] == 3
    topics = [m["topic"] for m in document["messages"]]
    assert topics.count("/localization/particles") == 1
    assert topics.count("/localization/pose") == 1
