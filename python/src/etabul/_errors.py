"""The one exception class of the package."""


class EtabulError(Exception):
    """The library cannot be used: not found, not the right library, or a
    call on a session (or snapshot) that has already been stopped, or
    etabul-dump failed."""
