"""The addresses of Dask schedulers the command takes, checked as it parses them (without Dask or NumPy)."""

from __future__ import annotations

import re

__all__ = ["CONNECT_TIMEOUT", "PROTOCOLS", "check_address"]

CONNECT_TIMEOUT = 5.0  # seconds for a scheduler to answer
PROTOCOLS = ("tcp", "tls", "ws", "wss", "ucx")
_ADDRESS = re.compile(r"(?:(?P<protocol>[a-z]+)://)?(?P<host>\[[0-9A-Fa-f:.]+\]|[^\s/:\[\]]+):(?P<port>[0-9]{1,5})")


def check_address(address: str) -> str:
    """``address`` when it has the form of a scheduler's, ``[PROTOCOL://]HOST:PORT``; else a ``ValueError``."""
    match = _ADDRESS.fullmatch(address)
    if match is None or match["protocol"] not in (None, *PROTOCOLS) or not 0 < int(match["port"]) < 2**16:
        raise ValueError(
            f"expected local:N or a scheduler's address PROTOCOL://HOST:PORT ({', '.join(PROTOCOLS)}), got {address!r}"
        )
    return address
