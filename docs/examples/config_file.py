"""Loading a configuration file: unknown keys and out-of-range values are refused, naming the
field, and change nothing."""

import json
import tempfile
from pathlib import Path

from velmor.config import ConfigError, config_to_dict, load_config

with tempfile.TemporaryDirectory() as folder:
    path = Path(folder) / "robot.json"
    path.write_text(json.dumps({"particle_count": 256, "process_heading_noise_rad": 0.005}))
    config = load_config(path)
    print(config_to_dict(config))

    path.write_text(json.dumps({"particle_count": -5}))
    try:
        load_config(path)
    except ConfigError as error:
        print(f"refused: {error}")
    else:
        raise SystemExit("an out-of-range particle count was accepted")
