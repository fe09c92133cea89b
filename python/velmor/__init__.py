"""Particle-filter localization for small table robots.

Submodules:
    velmor.foundation    Pose
    velmor.hal           odometry sources (IOdometry, ManualOdometry)
    velmor.map           the table map and its ftmap loader
    velmor.localization  the localization service and its records
    velmor.sim           a simulated robot on a table (python3 -m velmor.sim)
"""

__version__ = "0.1.0"
