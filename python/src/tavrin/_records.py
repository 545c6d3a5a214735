"""Immutable records: configuration, counters, buffer descriptors and peer NICs."""
from __future__ import annotations

import ctypes
import dataclasses
import ipaddress
import struct
from typing import Any, Iterable, Sequence, Tuple

from . import _library

MAX_DESC_NICS = 8
DESCRIPTOR_SIZE = 256
PEER_NIC_SIZE = 24

_NIC_KEY = struct.Struct("<16sIIH2x")
_DESC_HEAD = struct.Struct("<QQQI")
_PEER_NIC = struct.Struct("<16sIH2x")


def _uint(name: str, value: object, bits: int) -> int:
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not 0 <= value < (1 << bits):
        raise ValueError(f"{name} must be in [0, 2**{bits}), got {value}")
    return value


def _gid(value: object) -> bytes:
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"gid must be 16 bytes, not {type(value).__name__}")
    gid = bytes(value)
    if len(gid) != 16:
        raise ValueError(f"gid must be 16 bytes, got {len(gid)}")
    return gid


def _gid_text(gid: bytes) -> str:
    return str(ipaddress.IPv6Address(gid))


def _library_default(name: str) -> Any:
    # Read when a Config is made, not at import, so that importing loads no library.
    return dataclasses.field(default_factory=lambda: _library.default_values()[name])


@dataclasses.dataclass(frozen=True)
class Config:
    """Tuning of every NIC context a node opens: the library's own defaults
    (``tavrin_default_config``) for every field not given.

    Fields and units are those of ``tavrin_config`` in ``tavrin.h``; the three window fields
    and ``traffic_class`` default to 0, which the library replaces (windows) or takes as
    "detect lossless RoCE"."""

    dci_count: int = _library_default("dci_count")
    cq_depth: int = _library_default("cq_depth")
    # Nodes reach each other only with equal keys; the default is the library's built-in one.
    dc_access_key: int = _library_default("dc_access_key")
    dci_timeout: int = _library_default("dci_timeout")
    dci_retry_count: int = _library_default("dci_retry_count")
    dci_max_rd_atomic: int = _library_default("dci_max_rd_atomic")
    service_level: int = _library_default("service_level")
    hop_limit: int = _library_default("hop_limit")
    dci_send_queue_depth: int = _library_default("dci_send_queue_depth")
    recv_slot_count: int = _library_default("recv_slot_count")
    recv_buf_size: int = _library_default("recv_buf_size")
    dct_min_rnr_timer: int = _library_default("dct_min_rnr_timer")
    initial_peer_credits: int = _library_default("initial_peer_credits")
    credit_grant_batch: int = _library_default("credit_grant_batch")
    credit_timeout_ms: int = _library_default("credit_timeout_ms")
    completion_timeout_ms: int = _library_default("completion_timeout_ms")
    max_write_retries: int = _library_default("max_write_retries")
    inflight_bytes_max: int = _library_default("inflight_bytes_max")
    traffic_class: int = _library_default("traffic_class")
    inflight_bytes_initial: int = _library_default("inflight_bytes_initial")
    inflight_bytes_min: int = _library_default("inflight_bytes_min")

    def __post_init__(self) -> None:
        for name, ctype in _library.ConfigC._fields_:
            if name.startswith("reserved"):
                continue
            _uint(name, getattr(self, name), ctypes.sizeof(ctype) * 8)

    def _to_c(self) -> _library.ConfigC:
        c = _library.ConfigC()
        for field in dataclasses.fields(self):
            setattr(c, field.name, getattr(self, field.name))
        return c


@dataclasses.dataclass(frozen=True)
class Stats:
    """Counters of one NIC (``tavrin_stats``); each read on its own, not one snapshot."""

    writes_posted: int
    writes_completed: int
    flow_stalls: int
    writes_in_flight: int
    peer_msgs_sent: int
    recv_completions: int
    recv_errors: int
    recv_reposts: int
    lkey_registrations: int
    grants_sent: int
    grants_received: int
    flow_waits: int
    grant_failures: int


@dataclasses.dataclass(frozen=True)
class NicKey:
    """One NIC's entry of a descriptor: the owner's GID, the buffer's remote key, the DCT
    number and the LID of that NIC."""

    gid: bytes
    rkey: int
    dctn: int
    lid: int = 0

    def __post_init__(self) -> None:
        object.__setattr__(self, "gid", _gid(self.gid))
        _uint("rkey", self.rkey, 32)
        _uint("dctn", self.dctn, 32)
        _uint("lid", self.lid, 16)

    def __repr__(self) -> str:
        return f"NicKey(gid={_gid_text(self.gid)}, rkey={self.rkey:#x}, dctn={self.dctn:#x}, lid={self.lid})"


class Descriptor:
    """A registered buffer as peers address it: id, address and length in the owner's process,
    and one key per owner NIC. Immutable; ``bytes(desc)`` is the 256-byte wire form that
    ``Descriptor.from_bytes`` reads back, to ship over any side channel."""

    __slots__ = ("_id", "_addr", "_length", "_keys", "_c", "_raw")

    def __init__(self, id: int, address: int, length: int, keys: Sequence[NicKey]) -> None:
        keys = tuple(keys)
        if not 1 <= len(keys) <= MAX_DESC_NICS:
            raise ValueError(f"a descriptor has 1 to {MAX_DESC_NICS} NIC keys, got {len(keys)}")
        for key in keys:
            if not isinstance(key, NicKey):
                raise TypeError(f"keys must be NicKey objects, not {type(key).__name__}")
        _uint("id", id, 64)
        _uint("address", address, 64)
        _uint("length", length, 64)
        raw = bytearray(DESCRIPTOR_SIZE)
        _DESC_HEAD.pack_into(raw, 0, id, address, length, len(keys))
        for i, key in enumerate(keys):
            _NIC_KEY.pack_into(raw, _DESC_HEAD.size + i * _NIC_KEY.size, key.gid, key.rkey, key.dctn, key.lid)
        self._set(id, address, length, keys, bytes(raw))

    def _set(self, id: int, addr: int, length: int, keys: Tuple[NicKey, ...], raw: bytes) -> None:
        s = object.__setattr__
        s(self, "_id", id)
        s(self, "_addr", addr)
        s(self, "_length", length)
        s(self, "_keys", keys)
        s(self, "_raw", raw)
        # The C record handed to the library's writes, built once.
        s(self, "_c", _library.BufferDescC.from_buffer_copy(raw))

    @classmethod
    def from_bytes(cls, data: "bytes | bytearray | memoryview") -> "Descriptor":
        """Reads the 256-byte wire form; ValueError when it is malformed."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"a descriptor is read from bytes, not {type(data).__name__}")
        raw = bytes(data)
        if len(raw) != DESCRIPTOR_SIZE:
            raise ValueError(f"a descriptor is {DESCRIPTOR_SIZE} bytes, got {len(raw)}")
        id, addr, length, count = _DESC_HEAD.unpack_from(raw, 0)
        if not 1 <= count <= MAX_DESC_NICS:
            raise ValueError(f"descriptor with {count} NIC keys (1 to {MAX_DESC_NICS} expected)")
        keys = tuple(
            NicKey(*_NIC_KEY.unpack_from(raw, _DESC_HEAD.size + i * _NIC_KEY.size)) for i in range(count)
        )
        desc = cls.__new__(cls)
        desc._set(id, addr, length, keys, raw)
        return desc

    @classmethod
    def _from_c(cls, c: _library.BufferDescC) -> "Descriptor":
        return cls.from_bytes(ctypes.string_at(ctypes.addressof(c), DESCRIPTOR_SIZE))

    @property
    def id(self) -> int:
        """Buffer id; its low 32 bits are the immediate that announces notified writes."""
        return self._id

    @property
    def address(self) -> int:
        """Start address in the owner's process."""
        return self._addr

    @property
    def length(self) -> int:
        """Length in bytes."""
        return self._length

    @property
    def immediate(self) -> int:
        """What the owner's receive notifications carry for notified writes into it."""
        return self._id & 0xFFFFFFFF

    @property
    def keys(self) -> Tuple[NicKey, ...]:
        """Entry i for the owner's NIC i."""
        return self._keys

    def __bytes__(self) -> bytes:
        return self._raw

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("Descriptor is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError("Descriptor is immutable")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Descriptor):
            return NotImplemented
        return self._raw == other._raw

    def __hash__(self) -> int:
        return hash(self._raw)

    def __reduce__(self):  # type: ignore[no-untyped-def]
        return (Descriptor.from_bytes, (self._raw,))

    def __repr__(self) -> str:
        return (
            f"Descriptor(id={self._id}, address={self._addr:#x}, length={self._length}, "
            f"keys={list(self._keys)!r})"
        )


@dataclasses.dataclass(frozen=True)
class PeerNic:
    """One NIC of a node as peers register it: its GID (as its descriptors carry it), DCT
    number and LID. ``bytes(nic)`` is the 24-byte wire form read back by ``from_bytes``."""

    gid: bytes
    dctn: int
    lid: int = 0

    def __post_init__(self) -> None:
        object.__setattr__(self, "gid", _gid(self.gid))
        _uint("dctn", self.dctn, 32)
        _uint("lid", self.lid, 16)

    def __bytes__(self) -> bytes:
        return _PEER_NIC.pack(self.gid, self.dctn, self.lid)

    @classmethod
    def from_bytes(cls, data: "bytes | bytearray | memoryview") -> "PeerNic":
        """Reads the 24-byte wire form; ValueError when it is not 24 bytes."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"a peer NIC is read from bytes, not {type(data).__name__}")
        raw = bytes(data)
        if len(raw) != PEER_NIC_SIZE:
            raise ValueError(f"a peer NIC record is {PEER_NIC_SIZE} bytes, got {len(raw)}")
        return cls(*_PEER_NIC.unpack(raw))

    def __repr__(self) -> str:
        return f"PeerNic(gid={_gid_text(self.gid)}, dctn={self.dctn:#x}, lid={self.lid})"


def pack_peer_nics(nics: Iterable[PeerNic]) -> bytes:
    """The wire forms of several NICs, one after the other."""
    return b"".join(bytes(n) for n in nics)


def unpack_peer_nics(data: "bytes | bytearray | memoryview") -> Tuple[PeerNic, ...]:
    """Reads what ``pack_peer_nics`` wrote."""
    raw = bytes(data)
    if not raw or len(raw) % PEER_NIC_SIZE:
        raise ValueError(f"peer NIC records come in multiples of {PEER_NIC_SIZE} bytes, got {len(raw)}")
    return tuple(PeerNic.from_bytes(raw[i : i + PEER_NIC_SIZE]) for i in range(0, len(raw), PEER_NIC_SIZE))
