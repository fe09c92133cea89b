#!/usr/bin/env python3.11
"""How soon the live page draws again after its server restarts.

    PYTHONPATH=build/<preset>/python bench/live_reconnect.py [--down S ...] [--repeat N]

velmor.sim --serve runs under one page in headless Chromium (tools/live-check/page.mjs). For
each down time S (default 0.5, 2 and 5 s) and N times over (default 3), the server is killed,
left down for S seconds, and started again on the same port; the time from the restarted
server printing its address to the page drawing the new run (connected again, the table and an
estimate received) is measured by polling the page every 50 ms. Shows the median and the
maximum per down time.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
PAGE = REPO / "tools" / "live-check" / "page.mjs"
DRAWING = ("velmor.connection().state === 'connected' && velmor.state().table !== null && "
           "(velmor.state().counts['/localization/pose'] || 0) > 0")


def serve(port: int) -> tuple[subprocess.Popen, str]:
    process = subprocess.Popen([sys.executable, "-m", "velmor.sim", "--serve", str(port),
                                "--duration", "600", "--out", ""], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    line = process.stdout.readline()
    if "http://" not in line:
        raise SystemExit(f"velmor.sim did not serve: {line}")
    return process, line[line.index("http://"):].split()[0]


class Page:
    def __init__(self, chromium: str):
        self.process = subprocess.Popen(["node", str(PAGE), chromium], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.answer()

    def answer(self):
        answer = json.loads(self.process.stdout.readline())
        if not answer["ok"]:
            raise SystemExit(f"page.mjs: {answer}")
        return answer.get("value")

    def do(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        return self.answer()

    def until(self, expression: str, bound_s: float = 60.0) -> float:
        start = time.monotonic()
        while not self.do(eval=expression):
            if time.monotonic() - start > bound_s:
                raise SystemExit(f"the page did not come back: {self.do(eval='velmor.connection()')}")
            time.sleep(0.05)
        return time.monotonic() - start

    def close(self):
        self.process.stdin.write('{"quit": true}\n')
        self.process.stdin.flush()
        self.process.wait(timeout=30)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--down", type=float, nargs="+", default=[0.5, 2.0, 5.0])
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args()
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        raise SystemExit("Chromium is not installed (scripts/setup installs it)")
    server, url = serve(0)
    port = int(url.split(":")[2].strip("/"))
    page = Page(chromium)
    rows = []
    try:
        page.do(open=url)
        page.until(DRAWING)
        for down in args.down:
            times = []
            for _ in range(args.repeat):
                connects = page.do(eval="velmor.connection().connects")
                server.kill()
                server.wait()
                time.sleep(down)
                server, _ = serve(port)
                times.append(page.until(f"velmor.connection().connects > {connects} && ({DRAWING})"))
            rows.append((down, statistics.median(times), max(times)))
    finally:
        page.close()
        server.kill()
        server.wait()
    print(f"{'server down for':>16}  {'drawing again after (median / max)':>36}")
    for down, median, worst in rows:
        print(f"{down:14.1f} s  {median:17.2f} s / {worst:5.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
