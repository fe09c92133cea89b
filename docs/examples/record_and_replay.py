"""Record a run of the live service, then replay it bit for bit and with another field."""

import tempfile
from pathlib import Path

from velmor import localization as loc
from velmor import record
from velmor.foundation import Pose
from velmor.hal import ManualOdometry

with tempfile.TemporaryDirectory() as folder:
    log = Path(folder) / "match.mcap"
    odometry = ManualOdometry()
    service = loc.Localization(odometry, loc.LocalizationConfig(rng_seed=3))
    with record.attach(service, str(log)) as recorder:
        for step in range(20):
            odometry.set_pose(Pose(0.01 * step, 0.0, 0.0))
            service.wait_for_ticks()
    service.stop()
    print(recorder.stats())

    same = record.replay(log)
    print(f"reproduced bit for bit: {same.all_matched} "
          f"({same.estimates_matched} of {same.estimates_compared} estimates)")
    assert same.all_matched
    other = record.replay(log, overrides={"particle_count": 32})
    print(f"with 32 particles the estimates move up to {other.max_position_difference_m:.4f} m")
