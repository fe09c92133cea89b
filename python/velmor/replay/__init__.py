"""Replay of flight recordings: re-applies the recorded inputs through the filter unit and
checks that every recorded estimate comes out again bit for bit, or re-runs them with another
configuration and reports how the estimates move (and how far they are from the ground truth
where a simulator recorded it).

    python3 -m velmor.replay LOG [--set FIELD=VALUE]... [--config FILE]
                                 [--plot PNG] [--json FILE]

Replaying with another configuration is open loop: the recorded inputs stay as they were,
even where the robot would have acted differently on the other estimates.

Files: report (the figures of a replay), plot (the picture), cli (the command line). The
replay itself is velmor.record.replay.
"""

from velmor.record import FormatError, LimitError, ReplayError, ReplayLimits, ReplayResult, replay

from .report import summarize, truth_errors

__all__ = ["FormatError", "LimitError", "ReplayError", "ReplayLimits", "ReplayResult", "replay",
           "summarize", "truth_errors"]
