"""The exceptions of the package."""
from __future__ import annotations

import enum
from typing import Dict, Optional, Tuple, Type

from . import _library


class Error(Exception):
    """A library call failed.

    ``call`` is the C function's name; ``library_text`` the library's last-error text when the
    call set one (its full message, "<call> failed: <reason>"), otherwise None, and the
    message then names the call and its arguments; ``code`` the kind of that failure (a
    ``tavrin_error_code`` number of ``tavrin.h``, which never changes meaning), or 0.

    A failed ``Node.write_batch`` also sets ``statuses``, one ``OpStatus`` per operation, and
    ``index``, the lowest index of a failed operation (the one the library's text names);
    both are None for every other call."""

    def __init__(self, message: str, call: str = "", library_text: Optional[str] = None, code: int = 0) -> None:
        super().__init__(message)
        self.call = call
        self.library_text = library_text
        self.code = code
        self.statuses: Optional[Tuple["OpStatus", ...]] = None
        self.index: Optional[int] = None


class OpStatus(enum.IntEnum):
    """What became of one operation of ``Node.write_batch`` (``tavrin_op_status``)."""

    COMPLETED = 0
    """Every byte is in place."""
    FAILED = 1
    """It failed; its remote bytes are undefined (some may have been written)."""
    NOT_ATTEMPTED = 2
    """Nothing of it took effect: never posted, or dropped unexecuted behind a failure."""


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


# The library's error kinds (tavrin_error_code in tavrin.h), whose numbers never change.
_BY_CODE: Dict[int, Type[Error]] = {
    1: DeviceError,  # TAVRIN_ERROR_CONTEXT_FAILED
    2: DeviceError,  # TAVRIN_ERROR_DC_FAILED
    3: TransportError,  # TAVRIN_ERROR_TRANSPORT_FAILED
    4: DeviceError,  # TAVRIN_ERROR_NO_ADDRESSES
    5: DeviceError,  # TAVRIN_ERROR_DC_NOT_SUPPORTED
    6: PeerError,  # TAVRIN_ERROR_PEER_NOT_FOUND
    7: TransportError,  # TAVRIN_ERROR_NO_NIC_AVAILABLE
    8: TransportError,  # TAVRIN_ERROR_NO_DCI_AVAILABLE
    9: RegistrationError,  # TAVRIN_ERROR_REGISTRATION_FAILED
    10: PoolError,  # TAVRIN_ERROR_POOL_CANNOT_SERVE
    11: PeerError,  # TAVRIN_ERROR_NIC_KEY_MISMATCH
    12: Timeout,  # TAVRIN_ERROR_CREDIT_WAIT_TIMEOUT
    13: DeviceError,  # TAVRIN_ERROR_RECV_BUF_TOO_SMALL
    14: DeviceError,  # TAVRIN_ERROR_CONFIG_EXCEEDS_LIMIT
}


def classify(code: int) -> Type[Error]:
    """The exception class of a library error kind; Error for a kind this package does not know
    (one a newer library added)."""
    return _BY_CODE.get(code, Error)


def failure(call: str, described: str, context: Optional[str] = None) -> Error:
    """The exception for a failed call: from the library's text and kind when the call set them
    (a text naming this call), otherwise naming the call and its arguments (``described``).
    ``context``, when given, follows the library's text in the message, in parentheses."""
    text = _library.last_error()
    if text.startswith(call + " failed: "):
        code = _library.last_error_code()
        message = text if context is None else f"{text} ({context})"
        return classify(code)(message, call, text, code)
    return Error(f"{call}({described}) failed", call, None)
