"""A simulated robot on a competition table, localised by the particle filter.

The robot follows a route of waypoints. Its wheel odometry drifts with seeded scale, heading
and noise errors; line sensors, wall bumpers and a few soft-snap resyncs (start zone, wall
contacts) correct the filter. The sensor readings come from the true pose only.

By default the filter unit is driven in lock step, in simulated time, by the service's own
tick rules: the same seed and options give the same results, far faster than real time.
With realtime=True (--realtime) the robot drives in real time beside the live threaded
service, which polls a Python odometry; the service hands out its estimate but not its
particles, so such a run keeps no particle clouds (a flight recording, --record, has them).

    python3 -m velmor.sim [--map NAME|FILE] [--route FILE] [--seed N] [--duration S]
                          [--realtime] [--config FILE] [--out PNG] [--json FILE]
                          [--record MCAP]

With a scenario (--scenario) the robot meets a fault: miscalibrated wheels, slip bursts, an
opponent's push, a late pose camera or line-sensor dropouts; with estimator options
(--estimator) the robust estimator localises it on the simulated clock instead of the
localization service's filter, and the summary adds its NEES.

With a world family (--family, velmor.sim.families) each seed draws its own world: a shipped
or a generated table, a random route with wall squarings, line sensors at other offsets, wheels
with errors of every kind, faults sized from wide ranges. Some families are held out: they
only score options tuned elsewhere.

Files: tables (finding maps), route (waypoints), robot (odometry, driver, sensors, wall snap),
scenarios (the faults), worlds (drawn tables, routes, sensors and wheels), families (the
named kinds of world), world_faults (the faults in a drawn world), nees (consistency), run
(the loop), sweep (many runs over a pool), plot (the picture), cli (the command line).
"""

from .errors import SimError
from .route import (DEFAULT_ROUTE, Route, Waypoint, choose_route, load_route, parse_route,
                    planned_route, route_fits, route_problem, sweep_route)
from .run import DEFAULT_DURATION_S, DEFAULT_SEED, SimConfig, SimResult, Snapshot, check, run
from .tables import DEFAULT_MAP, TABLES_ENV, find_map, load_table, table_dirs

__all__ = [
    "DEFAULT_DURATION_S", "DEFAULT_MAP", "DEFAULT_ROUTE", "DEFAULT_SEED", "Route", "SimConfig",
    "SimError", "SimResult", "Snapshot", "TABLES_ENV", "Waypoint", "check", "choose_route",
    "find_map", "load_route", "load_table", "parse_route", "planned_route", "route_fits",
    "route_problem", "run", "sweep_route", "table_dirs",
]
