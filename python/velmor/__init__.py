"""Particle-filter localization for small table robots.

Units: poses (x, y) are in metres and headings in radians; the table map, its segments and the
sensor offsets on the robot are in centimetres.

Modules:
    velmor.foundation    Pose
    velmor.hal           odometry sources (IOdometry, ManualOdometry)
    velmor.map           the table map and its ftmap loader
    velmor.localization  the localization service and its records
    velmor.filter        the same filter as a unit, stepped without thread or lock
    velmor.record        the flight recorder (MCAP) and replay
    velmor.live          watching a service or a recording live (viewer protocol, own page)
    velmor.config        LocalizationConfig from and to JSON configuration files
    velmor.tables        the example tables shipped in the package, by name
    velmor.metrics       errors of estimates against the ground truth and their statistics
    velmor.topics        the channel names of a flight recording
    velmor.plotting      what the tools' pictures share (colours, the table drawing)

Tools, each also a console script:
    velmor.sim           a simulated robot on a table (python3 -m velmor.sim, velmor-sim)
    velmor.replay        replays a flight recording (python3 -m velmor.replay, velmor-replay)
    velmor.tune          searches the configuration (python3 -m velmor.tune, velmor-tune)
    velmor.calibrate     calibrates a wheel odometry (python3 -m velmor.calibrate,
                         velmor-calibrate)

From a checkout, scripts/velmor TOOL runs a tool with Debian's Python.
"""

__version__ = "0.1.0"

import sys as _sys

if _sys.argv[:1] == ["-m"]:  # a tool being started as python3 -m velmor.TOOL
    from velmor._cli import check_interpreter as _check_interpreter

    _check_interpreter()
