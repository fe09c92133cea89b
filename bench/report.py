#!/usr/bin/python3.11
"""Turns the localization_bench JSON output and the numpy peer's JSON into one table.

  report.py table --cpp A.json [B.json ...] --numpy N.json [--json OUT]
  report.py capacity --cpp A.json        # prints the extrapolated largest N for one tick budget

Times are CPU time per iteration (the median when the suite ran with repetitions) divided by
the benchmark's particle count. Each benchmark's
label names its floor ("floor:<benchmark>") and, for tick passes, the numpy peer's N
("numpy:<N>"). numpy_ratio is C++ time over numpy time at the same N (below 1: C++ faster).
"""

import argparse
import json
import math
import sys

TICK_BUDGET_NS = 10e6  # one 100 Hz tick
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_cpp(paths):
    rows = {}
    for path in paths:
        with open(path) as f:
            doc = json.load(f)
        benchmarks = doc["benchmarks"]
        # With repetitions, the median of each benchmark stands for it.
        medians = [b for b in benchmarks if b.get("aggregate_name") == "median"]
        for b in medians or benchmarks:
            if not medians and b.get("run_type", "iteration") != "iteration":
                continue
            name = b.get("run_name", b["name"])
            particles = b.get("particles", 1.0)
            ns = b["cpu_time"] * UNIT_NS[b.get("time_unit", "ns")]
            tags = dict(t.split(":", 1) for t in b.get("label", "").split() if ":" in t)
            rows[name] = {
                "name": name,
                "ns_per_particle": ns / particles,
                "ns_per_iteration": ns,
                "particles": int(particles),
                "floor": tags.get("floor"),
                "numpy_n": int(tags["numpy"]) if "numpy" in tags else None,
            }
    return rows


def load_numpy(path):
    if not path:
        return {}
    with open(path) as f:
        doc = json.load(f)
    return {r["n"]: r for r in doc["rows"]}


def tick_rows(rows):
    return sorted(
        (r for r in rows.values() if r["name"].startswith("BM_Tick/")),
        key=lambda r: r["particles"],
    )


def capacity(rows):
    """Largest N whose tick pass fits the budget, linear in the largest measured cloud."""
    ticks = tick_rows(rows)
    if not ticks:
        return None
    largest = ticks[-1]
    return int(TICK_BUDGET_NS / largest["ns_per_particle"]), largest


GROUPS = ("BM_Tick/", "BM_TickFloor/", "BM_MotionStep/", "BM_MotionStepParticleFrame/",
          "BM_Observe/", "BM_ObserveFloor/", "BM_Map_", "BM_MapFloor_", "BM_EstimatorTick_")


def row_order(row):
    """Interleaved runs come out shuffled: group, then table, then N."""
    name = row["name"]
    group = next((i for i, g in enumerate(GROUPS) if name.startswith(g)), len(GROUPS))
    return group, name.rsplit("/", 1)[0], row["particles"], name


def build_table(rows, numpy_rows):
    out = []
    for r in sorted(rows.values(), key=row_order):
        floor = rows.get(r["floor"]) if r["floor"] and r["floor"] != r["name"] else None
        peer = numpy_rows.get(r["numpy_n"]) if r["numpy_n"] is not None else None
        out.append({
            "name": r["name"],
            "ns_per_particle": r["ns_per_particle"],
            "floor_ratio": r["ns_per_particle"] / floor["ns_per_particle"] if floor else None,
            "numpy_ratio": r["ns_per_particle"] / peer["ns_per_particle"] if peer else None,
        })
    for n, peer in sorted(numpy_rows.items()):
        out.append({
            "name": f"numpy/tick/{n}",
            "ns_per_particle": peer["ns_per_particle"],
            "floor_ratio": None,
            "numpy_ratio": None,
        })
    return out


def fmt_ratio(value):
    return "-" if value is None else f"{value:.2f}"


def print_table(table, rows, extrapolated_from):
    width = max(len(r["name"]) for r in table)
    print(f"{'benchmark':<{width}}  {'ns/particle':>12}  {'/floor':>7}  {'/numpy':>7}")
    print("-" * (width + 34))
    for r in table:
        print(
            f"{r['name']:<{width}}  {r['ns_per_particle']:>12.1f}  "
            f"{fmt_ratio(r['floor_ratio']):>7}  {fmt_ratio(r['numpy_ratio']):>7}"
        )
    print()
    print("ns/particle: median CPU time per iteration / N (map rows: per query). /floor: over")
    print("the row's floor. /numpy: C++ tick over the numpy peer's tick (median) at the same N.")
    print("BM_MotionStepParticleFrame's floor is the table-frame step, BM_MotionStep: its /floor")
    print("is what the particle-frame motion model costs over the default one.")
    print("BM_Draws: a motion step's three Gaussians per particle alone; BM_LogExact: per log.")
    print("BM_EstimatorTick_*: ns per tick (observations included) with lost and found on; the")
    print("adaptive row's /floor is its cost over a fixed cloud at the adaptive ceiling.")

    cap = capacity({k: v for k, v in rows.items() if k in extrapolated_from})
    if cap is None:
        return
    n_est, basis = cap
    print()
    print(
        f"tick budget 10 ms: extrapolated from {basis['name']} "
        f"({basis['ns_per_particle']:.1f} ns/particle): N = {n_est}"
    )
    measured = rows.get(f"BM_Tick/{n_est}")
    if measured:
        ms = measured["ns_per_iteration"] / 1e6
        refined = int(n_est * TICK_BUDGET_NS / measured["ns_per_iteration"])
        verdict = "fits" if ms <= 10.0 else "does not fit"
        print(
            f"  measured: one tick at N = {n_est} takes {ms:.2f} ms CPU ({verdict}); "
            f"rescaled largest N = {refined}"
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    cap = sub.add_parser("capacity")
    cap.add_argument("--cpp", nargs="+", required=True)
    tab = sub.add_parser("table")
    tab.add_argument("--cpp", nargs="+", required=True,
                     help="main suite first; later files add rows (the capacity check)")
    tab.add_argument("--numpy")
    tab.add_argument("--json", help="also write the rows to this file")
    args = parser.parse_args()

    rows = load_cpp(args.cpp)
    if args.command == "capacity":
        result = capacity(rows)
        if result is None:
            sys.exit("no tick rows")
        print(result[0])
        return

    table = build_table(rows, load_numpy(args.numpy))
    main_rows = set(load_cpp(args.cpp[:1]))
    print_table(table, rows, main_rows)
    if args.json:
        for r in table:
            for key in ("ns_per_particle", "floor_ratio", "numpy_ratio"):
                if r[key] is not None and not math.isfinite(r[key]):
                    r[key] = None
        with open(args.json, "w") as f:
            json.dump(table, f, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
