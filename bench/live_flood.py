#!/usr/bin/env python3.11
"""Idle connections against the live server's descriptor limit: the accept loop's CPU and
whether a well-behaved viewer is still served.

    PYTHONPATH=build/<preset>/python bench/live_flood.py [--idle N] [--limit L] [--seconds S]

A child process serves (velmor.live.serve, no service) with RLIMIT_NOFILE lowered to L
(default 1024); this process opens N idle TCP connections to it (default 1100) that never send
a byte, and keeps them open. Over a window of S seconds the server's CPU time is read from
/proc (user + system, as a share of one core). Then a viewer asks for the page and upgrades to
a WebSocket: the time each took is shown, and the server's counters (connections dropped in
their request for room or time, pauses for want of descriptors).
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import resource
import socket
import subprocess
import sys
import time

SERVER = """
import json, resource, sys
from velmor import live
resource.setrlimit(resource.RLIMIT_NOFILE, (int(sys.argv[1]), resource.getrlimit(
    resource.RLIMIT_NOFILE)[1]))
with live.serve(None) as server:
    print(server.port, flush=True)
    sys.stdin.readline()
    print(json.dumps(server.stats()), flush=True)
"""

UPGRADE = (b"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           b"Sec-WebSocket-Protocol: foxglove.websocket.v1\r\n\r\n")


def cpu_seconds(pid: int) -> float:
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed_exchange(port: int, request: bytes, until: bytes) -> tuple[float, bytes]:
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
        conn.sendall(request)
        answer = b""
        while until not in answer and (chunk := conn.recv(65536)):
            answer += chunk
    return time.monotonic() - start, answer


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--idle", type=int, default=1100)
    p.add_argument("--limit", type=int, default=1024)
    p.add_argument("--seconds", type=float, default=5.0)
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < args.idle + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, args.idle + 256), hard))
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(args.limit)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    idle = []
    try:
        port = int(server.stdout.readline())
        opened = time.monotonic()
        for _ in range(args.idle):
            idle.append(socket.create_connection(("127.0.0.1", port), timeout=30))
        opened = time.monotonic() - opened
        before = cpu_seconds(server.pid)
        time.sleep(args.seconds)
        share = (cpu_seconds(server.pid) - before) / args.seconds
        page_s, page = timed_exchange(port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"</html>")
        ws_s, ws = timed_exchange(port, UPGRADE, b"\r\n\r\n")
        out, _ = server.communicate("\n", timeout=60)
        stats = json.loads(out.splitlines()[-1])
    finally:
        for conn in idle:
            conn.close()
        if server.poll() is None:
            server.kill()
    print(f"{args.idle} idle connections against a limit of {args.limit} descriptors "
          f"(opened in {opened:.2f} s)")
    print(f"{'server CPU over the window':34} {100 * share:6.1f} % of a core ({args.seconds:g} s)")
    print(f"{'page (GET /)':34} {'HTTP ' + page[9:12].decode():>8}  in {1000 * page_s:7.1f} ms")
    print(f"{'viewer (WebSocket upgrade)':34} {'HTTP ' + ws[9:12].decode():>8}  in "
          f"{1000 * ws_s:7.1f} ms")
    print(f"{'dropped in their request':34} {stats['handshakes_dropped']:8}")
    print(f"{'accept pauses (no descriptors)':34} {stats['accept_pauses']:8}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
