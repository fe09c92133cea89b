"""The one error type of the simulator: bad inputs (map, route, options)."""


class SimError(Exception):
    """A problem with the inputs of a simulation (map, route, options)."""
