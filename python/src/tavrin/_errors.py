"""The exceptions of the package."""
from __future__ import annotations

from typing import Optional, Tuple, Type

from . import _library


class Error(Exception):
    """A library call failed.

    ``call`` is the C function's name; ``library_text`` the library's last-error text when the
    call set one (its full message, "<call> failed: <reason>"), otherwise None, and the
    message then names the call and its arguments."""

    def __init__(self, message: str, call: str = "", library_text: Optional[str] = None) -> None:
        super().__init__(message)
        self.call = call
        self.library_text = library_text


class DeviceError(Error):
    """A NIC could not be opened or set up (device, port, GID, DC objects, configuration)."""


class RegistrationError(Error):
    """Memory could not be registered with a NIC."""


class PoolError(Error):
    """A buffer pool or send pool could not serve the request."""


class PeerError(Error):
    """The peer is unknown, or has no NIC matching the target."""


class TransportError(Error):
    """Posting or completing a transfer failed."""


class Timeout(Error, TimeoutError):
    """Credits or window did not arrive in time."""


# Reasons as the library words them, after "<call> failed: ".
_KINDS: Tuple[Tuple[str, Type[Error]], ...] = (
    ("context error", DeviceError),
    ("DC error", DeviceError),
    ("DC transport not supported", DeviceError),
    ("no RDMA addresses", DeviceError),
    ("recv_buf_size", DeviceError),
    ("buffer registration failed", RegistrationError),
    ("buffer pool cannot serve", PoolError),
    ("request ", PoolError),
    ("peer not found", PeerError),
    ("NIC key mismatch", PeerError),
    ("credit wait timeout", Timeout),
    ("transport error", TransportError),
    ("no DCI available", TransportError),
    ("no NIC available", TransportError),
)


def classify(reason: str) -> Type[Error]:
    for prefix, kind in _KINDS:
        if reason.startswith(prefix):
            return kind
    return Error


def failure(call: str, described: str) -> Error:
    """The exception for a failed call: from the library's text when the call set one (a text
    naming this call), otherwise naming the call and its arguments (``described``)."""
    text = _library.last_error()
    prefix = call + " failed: "
    if text.startswith(prefix):
        return classify(text[len(prefix):])(text, call, text)
    return Error(f"{call}({described}) failed", call, None)
