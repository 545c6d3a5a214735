"""tavrin: one-sided RDMA writes between hosts over the mlx5 DC transport, from Python.

A thin layer over libtavrin.so.0 (found through $TAVRIN_LIBRARY, the copy installed with the
package, a build tree, or the dynamic linker). See ``Node`` for the entry point.
"""
from typing import Any

from . import _library
from ._errors import DeviceError, Error, OpStatus, PeerError, PoolError, RegistrationError, Timeout, TransportError
from ._library import library_path
from ._node import Buffer, Completed, Node, Notification, Received, SendPool, Slab, Stream
from ._records import (
    DESCRIPTOR_SIZE,
    MAX_DESC_NICS,
    PEER_NIC_SIZE,
    Config,
    Descriptor,
    NicKey,
    PeerNic,
    Stats,
    pack_peer_nics,
    unpack_peer_nics,
)

__all__ = [
    "Buffer",
    "Completed",
    "Config",
    "DESCRIPTOR_SIZE",
    "Descriptor",
    "DeviceError",
    "Error",
    "MAX_DESC_NICS",
    "NicKey",
    "Node",
    "Notification",
    "OpStatus",
    "PEER_NIC_SIZE",
    "PeerError",
    "PeerNic",
    "PoolError",
    "Received",
    "RegistrationError",
    "SendPool",
    "Slab",
    "Stats",
    "Stream",
    "Timeout",
    "TransportError",
    "library_path",
    "pack_peer_nics",
    "unpack_peer_nics",
]


def __getattr__(name: str) -> Any:
    # The version is the loaded library's (tavrin_version), asked for when first read, so that
    # importing the package loads no library.
    if name == "__version__":
        return _library.version()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
