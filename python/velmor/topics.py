"""The channel names of a flight recording, for the tools that read them: the recorder's own
names (velmor.record.TOPICS), as constants."""

from velmor.record import TOPICS

POSE_TOPIC = TOPICS["pose"]
PARTICLES_TOPIC = TOPICS["particles"]
TABLE_TOPIC = TOPICS["table"]
TF_TOPIC = TOPICS["transform"]
LOG_TOPIC = TOPICS["log"]

CONFIG_TOPIC = TOPICS["config"]
MAP_TOPIC = TOPICS["map"]
STATE_TOPIC = TOPICS["state"]
ODOMETRY_TOPIC = TOPICS["odometry"]
OBSERVATION_TOPIC = TOPICS["observation"]
ESTIMATE_TOPIC = TOPICS["estimate"]
GAP_TOPIC = TOPICS["gap"]
TRUTH_TOPIC = TOPICS["truth"]
