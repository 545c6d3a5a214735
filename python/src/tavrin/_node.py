"""Nodes, buffers, streams, send pools and notifications."""
from __future__ import annotations

import array
import asyncio
import collections
import ctypes
import dataclasses
import math
import operator
from typing import Any, Deque, Dict, Iterable, Iterator, List, Optional, Sequence, Set, Tuple, Union

from . import _errors, _library, _native
from ._errors import OpStatus
from ._records import Config, Descriptor, PeerNic, Stats, unpack_peer_nics

_MAX_WRITE = (1 << 32) - 1

@dataclasses.dataclass(frozen=True)
class Received:
    """A notified write arrived: ``imm`` is the low 32 bits of the target descriptor's id."""

    imm: int
    nic: int


@dataclasses.dataclass(frozen=True)
class Completed:
    """A peer acknowledged ``request_id`` with ``status`` (its ``send_completion``)."""

    request_id: int
    status: int
    nic: int


Notification = Union[Received, Completed]


def _notification(event: Tuple[int, int, int, int]) -> Notification:
    kind, value, status, nic = event
    if kind == _native.KIND_RECEIVE:
        return Received(value, nic)
    return Completed(value, status, nic)


def _check_uint(name: str, value: object, bits: int) -> int:
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not 0 <= value < (1 << bits):
        raise ValueError(f"{name} must be in [0, 2**{bits}), got {value}")
    return value


def _check_size(name: str, value: object) -> int:
    _check_uint(name, value, 64)
    if value == 0:
        raise ValueError(f"{name} must be positive")
    return value  # type: ignore[return-value]


def _peer_id(peer: object) -> bytes:
    if not isinstance(peer, str):
        raise TypeError(f"peer id must be a str, not {type(peer).__name__}")
    if not peer or "\0" in peer:
        raise ValueError(f"peer id must be non-empty without NUL characters, got {peer!r}")
    try:
        return peer.encode("utf-8")
    except UnicodeEncodeError as exc:
        raise ValueError(f"peer id {peer!r} is not valid UTF-8") from exc


def _host_view(obj: object, purpose: str, writable: bool) -> memoryview:
    """A contiguous, non-empty view of obj (writable when the library writes into it)."""
    try:
        view = memoryview(obj)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(
            f"{purpose} needs an object with the buffer protocol, __cuda_array_interface__ or "
            f"__dlpack__, not {type(obj).__name__}"
        ) from None
    if writable and view.readonly:
        view.release()
        raise TypeError(f"{purpose} needs writable memory: peers write into it; {type(obj).__name__} is read-only")
    if not view.contiguous:
        view.release()
        raise ValueError(f"{purpose} needs contiguous memory")
    if view.nbytes == 0:
        view.release()
        raise ValueError(f"{purpose} needs at least one byte")
    return view


def _cuda_interface(obj: object, purpose: str, writable: bool) -> Tuple[int, int]:
    """(device pointer, bytes) from __cuda_array_interface__, contiguous only."""
    cai = getattr(obj, "__cuda_array_interface__")
    if not isinstance(cai, dict):
        raise TypeError(f"{purpose}: __cuda_array_interface__ must be a dict")
    try:
        shape = tuple(int(d) for d in cai["shape"])
        typestr = cai["typestr"]
        ptr, readonly = cai["data"]
    except (KeyError, TypeError, ValueError) as exc:
        raise TypeError(f"{purpose}: malformed __cuda_array_interface__: {exc}") from None
    if cai.get("mask") is not None:
        raise ValueError(f"{purpose}: masked arrays are not supported")
    if not isinstance(typestr, str) or len(typestr) < 3 or not typestr[2:].isdigit():
        raise TypeError(f"{purpose}: malformed typestr {typestr!r}")
    itemsize = int(typestr[2:])
    strides = cai.get("strides")
    if strides is not None:
        expect = itemsize
        for extent, stride in zip(reversed(shape), reversed(tuple(strides))):
            if extent > 1 and stride != expect:
                raise ValueError(f"{purpose} needs contiguous memory")
            expect *= extent
    nbytes = math.prod(shape) * itemsize
    if writable and readonly:
        raise TypeError(f"{purpose} needs writable memory: peers write into it; the device array is read-only")
    if not ptr or nbytes == 0:
        raise ValueError(f"{purpose} needs at least one byte")
    return int(ptr), nbytes


class _Exported:
    """Library memory lent to Python: views and NumPy arrays made from it share the memory and
    are counted, so it is not given back while any exists."""

    _memory: Optional[Any]

    @property
    def address(self) -> int:
        """Start address of the memory in this process."""
        return self._address  # type: ignore[attr-defined,no-any-return]

    @property
    def nbytes(self) -> int:
        """Length of the memory in bytes."""
        return self._nbytes  # type: ignore[attr-defined,no-any-return]

    def _exporter(self) -> Any:
        if self._memory is None:
            raise ValueError(f"{type(self).__name__} is closed")
        return self._memory

    def memoryview(self) -> memoryview:
        """A writable view of the memory, without a copy."""
        return memoryview(self._exporter())

    def numpy(self, dtype: Any = "uint8", shape: Optional[Sequence[int]] = None) -> Any:
        """A NumPy array over the memory, without a copy (NumPy must be installed)."""
        import numpy

        array = numpy.frombuffer(self._exporter(), dtype=dtype)
        return array if shape is None else array.reshape(shape)


class Buffer(_Exported):
    """A buffer registered on the node's NICs, which peers write into through its descriptor.

    ``kind`` is "library" (memory the library mapped or lent from its buffer pool), "host" (a
    Python object's memory, whose buffer export is held until the buffer is freed) or "device"
    (a GPU pointer from ``__cuda_array_interface__`` or DLPack). Freed by ``free()``/``close()``,
    at the end of a ``with`` block, or when the node closes."""

    def __init__(self, node: "Node", desc_p: Any, kind: str, hold: Any = None, source: Any = None) -> None:
        self._node = node
        self._source = source  # the registered host object
        self._desc_p = desc_p
        self.descriptor: Descriptor = Descriptor._from_c(desc_p.contents)
        self.kind = kind
        self._address = self.descriptor.address
        self._nbytes = self.descriptor.length
        self._hold = hold
        self._memory = _native.Memory(self._address, self._nbytes) if kind == "library" else None
        self._closed = False

    @property
    def id(self) -> int:
        """The buffer id (shared counter with request ids)."""
        return self.descriptor.id

    @property
    def closed(self) -> bool:
        return self._closed

    def _exporter(self) -> Any:
        if self._closed:
            raise ValueError("buffer is freed")
        if self.kind == "library":
            return self._memory
        if self.kind == "host":
            # Views of the object itself, so giving back the held export never meets them.
            return self._source
        raise TypeError("device memory has no host view")

    def free(self) -> None:
        """Deregisters the buffer (and unmaps library memory); BufferError while views of
        library memory exist. Releases the held export of a host object."""
        if self._closed:
            return
        if self._memory is not None:
            self._memory.release()
        node = self._node
        node._lib.tavrin_free_buffer(node._handle(), self._desc_p)
        self._finish()

    def _finish(self) -> None:
        self._closed = True
        self._node._buffers.pop(id(self), None)
        if isinstance(self._hold, memoryview):
            self._hold.release()
        self._hold = None
        self._source = None
        self._desc_p = None

    close = free

    def __enter__(self) -> "Buffer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.free()

    def __repr__(self) -> str:
        state = "freed" if self._closed else f"{self._nbytes} bytes at {self._address:#x}"
        return f"<tavrin.Buffer {self.kind} id={self.descriptor.id} {state}>"


class Slab(_Exported):
    """A slab of a send pool: memory registered on NIC 0 that writes through NIC 0 read
    without registering it. ``put()`` (or the end of a ``with`` block) gives it back."""

    def __init__(self, pool: "SendPool", address: int, size: int) -> None:
        self._pool = pool
        self._address = address
        self._nbytes = size
        self._memory = _native.Memory(address, size)

    def put(self) -> None:
        """Gives the slab back to its pool; BufferError while views of it exist."""
        if self._memory is None:
            return
        self._memory.release()
        self._memory = None
        self._pool._put(self)

    close = put

    def __enter__(self) -> "Slab":
        return self

    def __exit__(self, *exc: object) -> None:
        self.put()


class SendPool:
    """Slabs of one registered mapping (``node.send_pool``). The node keeps the mapping until it
    closes; closing the pool only gives up the handle."""

    def __init__(self, node: "Node", handle: int, slab_count: int, slab_size: int) -> None:
        self._node = node
        self._h: Optional[int] = handle
        self.slab_count = slab_count
        self.slab_size = slab_size
        self._taken: Dict[int, Slab] = {}

    def get(self) -> Optional[Slab]:
        """A free slab, or None when every slab is taken."""
        if self._h is None:
            raise ValueError("send pool is closed")
        addr = self._node._lib.tavrin_pool_get(self._h)
        if not addr:
            return None
        slab = Slab(self, addr, self.slab_size)
        self._taken[addr] = slab
        return slab

    def _put(self, slab: Slab) -> None:
        self._taken.pop(slab._address, None)
        if self._h is not None:
            self._node._lib.tavrin_pool_put(self._h, slab._address)

    def _memories(self) -> List[Any]:
        return [s._memory for s in self._taken.values() if s._memory is not None]

    def close(self) -> None:
        """Gives up the pool handle. Slabs still taken stay valid until the node closes."""
        if self._h is None:
            return
        self._node._lib.tavrin_destroy_send_pool(self._h)
        self._h = None

    def __enter__(self) -> "SendPool":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Stream:
    """A stream of writes into one target on one NIC (``node.stream(desc)``); ends with
    ``close()`` or the ``with`` block. One stream must not be used by two threads at once."""

    def __init__(self, node: "Node", handle: int, target: Descriptor) -> None:
        self._node = node
        self._h: Optional[int] = handle
        self.target = target

    @property
    def closed(self) -> bool:
        return self._h is None

    def write(self, src: Any, offset: int = 0, notify: bool = False) -> None:
        """Writes src at offset of the target and returns once it has completed."""
        if self._h is None:
            raise ValueError("stream is closed")
        node = self._node
        handle = node._handle()
        addr, n, hold = node._source(src, "Stream.write")
        node._check_range(self.target, offset, n)
        rc = node._lib.tavrin_write_chunk(handle, self._h, addr, n, offset, 1 if notify else 0)
        del hold
        if rc != 0:
            raise _errors.failure(
                "tavrin_write_chunk", f"target id {self.target.id}, {n} bytes at offset {offset}, notify={bool(notify)}"
            )

    def close(self) -> None:
        """Ends the stream (nothing is in flight: every chunk completed in its call)."""
        if self._h is None:
            return
        self._node._lib.tavrin_write_end(self._h)
        self._h = None
        self._node._streams.discard(self)

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Node:
    """A node: one NIC per local address (an IP address, or an RDMA device name optionally
    followed by port and GID index), its registered buffers, peers, writes and notifications.

    Use it as a context manager or call ``close()``. Calls may come from any thread, but
    ``close()`` must not overlap another call on the same node.

    Notifications (notified writes received, completion notices) are queued by the library's
    event-loop threads in C, without the interpreter lock; read them with
    ``notifications()``, ``get_notification()`` or ``await next_notification()`` once
    ``start_event_loops()`` has been called."""

    #: The idle modes of ``set_loop_idle()``, by name, as the C header numbers them.
    LOOP_IDLE_MODES = {"spin": 0, "block": 1}

    def __init__(self, addresses: Union[str, Sequence[str]], config: Optional[Config] = None,
                 loop_idle: Optional[str] = None) -> None:
        if isinstance(addresses, str):
            addresses = [addresses]
        if not isinstance(addresses, (list, tuple)):
            raise TypeError(f"addresses must be a str or a list of str, not {type(addresses).__name__}")
        if not addresses:
            raise ValueError("a node needs at least one address")
        encoded = []
        for a in addresses:
            if not isinstance(a, str):
                raise TypeError(f"addresses must be str, not {type(a).__name__}")
            if not a or "\0" in a:
                raise ValueError(f"bad address {a!r}")
            try:
                encoded.append(a.encode("utf-8"))
            except UnicodeEncodeError as exc:
                raise ValueError(f"address {a!r} is not valid UTF-8") from exc
        if config is not None and not isinstance(config, Config):
            raise TypeError(f"config must be a tavrin.Config, not {type(config).__name__}")
        self._h: Optional[int] = None
        self._lib = _library.load()
        self._queue = _native.Queue()
        self.addresses: Tuple[str, ...] = tuple(addresses)
        array = (ctypes.c_char_p * len(encoded))(*encoded)
        c_config = config._to_c() if config is not None else None
        handle = self._lib.tavrin_init(array, len(encoded), ctypes.byref(c_config) if c_config is not None else None)
        if not handle:
            self._queue.close()
            raise _errors.failure("tavrin_init", f"addresses={list(addresses)!r}")
        self._h = handle
        self._nic_count = self._lib.tavrin_nic_count(handle)
        self._buffers: Dict[int, Buffer] = {}
        self._streams: Set[Stream] = set()
        self._pools: List[SendPool] = []
        self._regions: List[Any] = []
        self._gids: Optional[Tuple[bytes, ...]] = None
        self._waiters: Deque["asyncio.Future[Notification]"] = collections.deque()
        # Notifications taken from the queue for an awaiter that was cancelled before it
        # could return them; served before the queue.
        self._returned: Deque[Notification] = collections.deque()
        self._reader_loop: Optional[asyncio.AbstractEventLoop] = None
        self._loops_running = False
        self._loop_idle: Optional[str] = None
        self._lib.tavrin_set_receive_callback(handle, self._queue.receive_callback)
        self._lib.tavrin_set_completion_callback(handle, self._queue.completion_callback)
        if loop_idle is not None:
            try:
                self.set_loop_idle(loop_idle)
            except (TypeError, ValueError):
                self.close()
                raise

    # ---- lifecycle ----

    def _handle(self) -> int:
        if self._h is None:
            raise ValueError("node is closed")
        return self._h

    @property
    def closed(self) -> bool:
        return self._h is None

    def _memories(self) -> List[Any]:
        found = [b._memory for b in self._buffers.values() if b._memory is not None]
        for pool in self._pools:
            found.extend(pool._memories())
        return found

    def close(self) -> None:
        """Ends open streams, frees every buffer, gives up send pools and shuts the node down
        (waiting up to 2 s for notified writes in flight). BufferError, with nothing closed,
        while views or arrays of the library's memory (buffers, slabs) exist."""
        if self._h is None:
            return
        live = sum(m.exports for m in self._memories())
        if live:
            raise BufferError(f"{live} view(s) of this node's buffers still exist; release them before closing")
        self._drop_reader()
        for stream in list(self._streams):
            stream.close()
        for buffer in list(self._buffers.values()):
            buffer.free()
        for pool in self._pools:
            for slab in list(pool._taken.values()):
                if slab._memory is not None:
                    slab._memory.release()
                    slab._memory = None
            pool._taken.clear()
            pool.close()
        handle, self._h = self._h, None
        self._lib.tavrin_shutdown(handle)
        for view in self._regions:
            view.release()
        self._regions.clear()
        self._queue.close()
        while self._waiters:
            waiter = self._waiters.popleft()
            if not waiter.done():
                waiter.set_exception(ValueError("node is closed"))

    def __enter__(self) -> "Node":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def start_event_loops(self) -> None:
        """Starts one event-loop thread per NIC (nothing happens when they run)."""
        self._lib.tavrin_start_event_loops(self._handle())
        self._loops_running = True

    def stop_event_loops(self) -> None:
        """Stops the event loops and waits for their threads; they may be started again."""
        self._lib.tavrin_stop_event_loops(self._handle())
        self._loops_running = False

    def set_loop_idle(self, mode: str) -> None:
        """What the event loops do once their NIC is quiet, from their next start: "spin"
        (look again every 10 us, the default unless TAVRIN_LOOP_IDLE says otherwise) or "block"
        (after TAVRIN_LOOP_QUIET_US without arrivals, sleep until something arrives, costing no
        CPU). RuntimeError while the loops run: stop them first."""
        if not isinstance(mode, str):
            raise TypeError(f"mode must be a str, not {type(mode).__name__}")
        if mode not in self.LOOP_IDLE_MODES:
            raise ValueError(f"mode must be one of {sorted(self.LOOP_IDLE_MODES)}, not {mode!r}")
        if self._lib.tavrin_set_loop_idle(self._handle(), self.LOOP_IDLE_MODES[mode]) != 0:
            raise RuntimeError("the idle mode can be set only while the event loops are stopped")
        self._loop_idle = mode

    @property
    def loop_idle(self) -> Optional[str]:
        """The mode last set with ``set_loop_idle()`` (or the constructor), None when the node
        keeps the process's default."""
        return self._loop_idle

    def _nothing_can_arrive(self) -> None:
        # The loops queue every notification: without them a wait could only time out.
        if not self._loops_running:
            raise RuntimeError(
                "no notification can arrive: the event loops of this node are not running "
                "(call start_event_loops() first)")

    # ---- NICs ----

    @property
    def nic_count(self) -> int:
        """Number of NICs of the node (NIC i is the i-th address)."""
        return self._nic_count

    def _check_nic(self, nic: object) -> int:
        _check_uint("nic", nic, 64)
        if nic >= self._nic_count:  # type: ignore[operator]
            raise ValueError(f"nic {nic} out of range: the node has {self._nic_count} NIC(s)")
        return nic  # type: ignore[return-value]

    def stats(self, nic: int = 0) -> Stats:
        """The counters of NIC nic."""
        self._check_nic(nic)
        out = _library.StatsC()
        if self._lib.tavrin_nic_stats(self._handle(), nic, ctypes.byref(out)) != 0:
            raise _errors.failure("tavrin_nic_stats", f"nic={nic}")
        return Stats(*(getattr(out, name) for name in _library.STATS_FIELDS))

    def numa_node(self, nic: int = 0) -> Optional[int]:
        """NUMA node of NIC nic's device, None when unknown."""
        self._check_nic(nic)
        value = self._lib.tavrin_nic_numa_node(self._handle(), nic)
        return None if value < 0 else value

    def local_nics(self) -> Tuple[PeerNic, ...]:
        """This node's NICs as a peer registers them (GID, DCT number, LID): ship
        ``pack_peer_nics(node.local_nics())`` to the peer for its ``register_peer``."""
        handle = self._handle()
        if self._gids is None:
            desc_p = self._lib.tavrin_allocate_buffer(handle, 1)
            if not desc_p:
                raise _errors.failure("tavrin_allocate_buffer", "size=1 (to read the NICs' GIDs)")
            self._remember_gids(Descriptor._from_c(desc_p.contents))
            self._lib.tavrin_free_buffer(handle, desc_p)
        assert self._gids is not None
        nics = []
        for i, gid in enumerate(self._gids):
            dctn = self._lib.tavrin_nic_dctn(handle, i)
            if dctn == 0:
                raise _errors.Error(f"tavrin_nic_dctn(nic={i}) failed", "tavrin_nic_dctn")
            nics.append(PeerNic(gid, dctn, self._lib.tavrin_nic_lid(handle, i)))
        return tuple(nics)

    def _remember_gids(self, desc: Descriptor) -> None:
        if self._gids is None:
            self._gids = tuple(k.gid for k in desc.keys[: self._nic_count])

    def next_request_id(self) -> int:
        """A new request id of this node (never repeats within the node)."""
        rid = self._lib.tavrin_next_request_id(self._handle())
        if rid == 0:
            raise _errors.failure("tavrin_next_request_id", "")
        return rid  # type: ignore[no-any-return]

    # ---- memory ----

    def _adopt(self, desc_p: Any, kind: str, hold: Any = None, source: Any = None) -> Buffer:
        buffer = Buffer(self, desc_p, kind, hold, source)
        self._buffers[id(buffer)] = buffer
        self._remember_gids(buffer.descriptor)
        return buffer

    def allocate_buffer(self, size: int) -> Buffer:
        """Fresh library memory of size bytes (or a buffer of the buffer pool once one exists),
        registered on the first 8 NICs; ``buffer.memoryview()``/``buffer.numpy()`` view it
        without a copy."""
        _check_size("size", size)
        desc_p = self._lib.tavrin_allocate_buffer(self._handle(), size)
        if not desc_p:
            raise _errors.failure("tavrin_allocate_buffer", f"size={size}", f"{size} bytes asked")
        return self._adopt(desc_p, "library")

    def register_buffer(self, obj: Any) -> Buffer:
        """Registers the memory of obj for peers to write into: a writable, contiguous object
        with the buffer protocol (bytearray, NumPy array, mmap, ...; its export is held until the
        buffer is freed, so it cannot be resized under it), or a GPU array exposing
        ``__cuda_array_interface__`` or ``__dlpack__`` (its device pointer is registered)."""
        handle = self._handle()
        hold: Any
        try:
            memoryview(obj)
            has_buffer = True
        except TypeError:
            has_buffer = False
        if has_buffer:
            view = _host_view(obj, "register_buffer", writable=True)
            addr, nbytes, kind, hold = _native.view_address(view), view.nbytes, "host", view
        elif hasattr(obj, "__cuda_array_interface__"):
            addr, nbytes = _cuda_interface(obj, "register_buffer", writable=True)
            kind, hold = "device", obj
        elif hasattr(obj, "__dlpack__"):
            capsule = obj.__dlpack__()
            addr, nbytes, _device_type, _device_id, contiguous = _native.dlpack_info(capsule)
            if not contiguous:
                raise ValueError("register_buffer needs contiguous memory")
            if nbytes == 0 or addr == 0:
                raise ValueError("register_buffer needs at least one byte")
            # The capsule keeps the tensor alive; registered by its pointer, like GPU memory.
            kind, hold = "device", (obj, capsule)
        else:
            raise TypeError(
                "register_buffer needs an object with the buffer protocol, __cuda_array_interface__ "
                f"or __dlpack__, not {type(obj).__name__}"
            )
        desc_p = self._lib.tavrin_register_buffer(handle, addr, nbytes)
        if not desc_p:
            if isinstance(hold, memoryview):
                hold.release()
            raise _errors.failure("tavrin_register_buffer", f"address={addr:#x}, length={nbytes}")
        return self._adopt(desc_p, kind, hold, obj if kind == "host" else None)

    def buffer_pool(self, count: int, buf_size: int) -> None:
        """Maps and registers count buffers of buf_size bytes, from which every later
        ``allocate_buffer`` (up to buf_size bytes) is lent. Once per node."""
        _check_size("count", count)
        _check_size("buf_size", buf_size)
        if self._lib.tavrin_init_buffer_pool(self._handle(), count, buf_size) != 0:
            raise _errors.failure("tavrin_init_buffer_pool", f"count={count}, buf_size={buf_size}")

    def send_pool(self, slab_count: int, slab_size: int) -> SendPool:
        """slab_count slabs of slab_size bytes, registered on NIC 0 as a send region."""
        _check_size("slab_count", slab_count)
        _check_size("slab_size", slab_size)
        handle = self._lib.tavrin_create_send_pool(self._handle(), slab_count, slab_size)
        if not handle:
            raise _errors.failure("tavrin_create_send_pool", f"slab_count={slab_count}, slab_size={slab_size}")
        pool = SendPool(self, handle, slab_count, slab_size)
        self._pools.append(pool)
        return pool

    def register_send_region(self, obj: Any, nic: Optional[int] = None) -> int:
        """Registers obj's memory as a send region (writes from it need no registration) on every
        NIC, or on NIC nic alone, until the node closes; its export is held that long. Returns
        the local key of NIC 0 (or of nic)."""
        handle = self._handle()
        view = _host_view(obj, "register_send_region", writable=False)
        addr = _native.view_address(view)
        if nic is None:
            key = self._lib.tavrin_register_send_region(handle, addr, view.nbytes)
            call, described = "tavrin_register_send_region", f"address={addr:#x}, length={view.nbytes}"
        else:
            self._check_nic(nic)
            key = self._lib.tavrin_register_send_region_on_nic(handle, addr, view.nbytes, nic)
            call = "tavrin_register_send_region_on_nic"
            described = f"address={addr:#x}, length={view.nbytes}, nic={nic}"
        if key < 0:
            view.release()
            raise _errors.failure(call, described)
        self._regions.append(view)
        return key  # type: ignore[no-any-return]

    # ---- peers and transfers ----

    def register_peer(self, node_id: str, nics: Union[Sequence[PeerNic], bytes]) -> None:
        """Registers (or replaces) the peer node_id with its NICs (PeerNic records, or their
        packed wire forms), entry i being the peer's NIC i."""
        encoded = _peer_id(node_id)
        if isinstance(nics, (bytes, bytearray, memoryview)):
            nics = unpack_peer_nics(nics)
        nics = tuple(nics)
        if not nics:
            raise ValueError("register_peer needs at least one NIC")
        for nic in nics:
            if not isinstance(nic, PeerNic):
                raise TypeError(f"nics must be PeerNic records, not {type(nic).__name__}")
        array = (_library.PeerNicC * len(nics))()
        for i, nic in enumerate(nics):
            ctypes.memmove(ctypes.addressof(array[i]), bytes(nic), 24)
        self._lib.tavrin_register_peer(self._handle(), encoded, array, len(nics))

    def _source(self, src: Any, purpose: str) -> Tuple[Any, int, Any]:
        """(address or bytes, length, object to keep alive during the call) of a write source."""
        kind = type(src)
        if kind is bytes:
            if not src:
                raise ValueError(f"{purpose} needs at least one byte")
            return src, len(src), None
        if kind is Buffer or kind is Slab:
            src._exporter()
            return src.address, src.nbytes, src
        try:
            memoryview(src)
        except TypeError:
            if hasattr(src, "__cuda_array_interface__"):
                addr, n = _cuda_interface(src, purpose, writable=False)
                return addr, n, src
            raise TypeError(
                f"{purpose} needs an object with the buffer protocol or __cuda_array_interface__, "
                f"not {kind.__name__}"
            ) from None
        view = _host_view(src, purpose, writable=False)
        return _native.view_address(view), view.nbytes, view

    @staticmethod
    def _check_range(target: Descriptor, offset: object, n: int) -> None:
        _check_uint("offset", offset, 64)
        if n > _MAX_WRITE:
            raise ValueError(f"a write is at most {_MAX_WRITE} bytes, got {n}")
        if offset + n > target.length:  # type: ignore[operator]
            raise ValueError(
                f"{n} bytes at offset {offset} do not fit the target buffer of {target.length} bytes"
            )

    def write(
        self, desc: Descriptor, src: Any, offset: int = 0, notify: bool = False, nic: Optional[int] = None
    ) -> None:
        """Writes src (bytes, any contiguous buffer-protocol object, a Buffer or Slab of this node,
        or a device array) to desc's buffer at offset, and returns once the write has completed.
        notify=True reports it to the owner (``Received`` with desc.immediate) and costs a
        credit. nic picks the local NIC; by default NICs are taken round-robin."""
        handle = self._handle()
        if type(desc) is not Descriptor:
            raise TypeError(f"desc must be a tavrin.Descriptor, not {type(desc).__name__}")
        addr, n, hold = self._source(src, "write")
        self._check_range(desc, offset, n)
        flag = 1 if notify else 0
        if nic is None:
            rc = self._lib.tavrin_write_one(handle, desc._c, addr, n, offset, flag)
            call = "tavrin_write_one"
        else:
            self._check_nic(nic)
            rc = self._lib.tavrin_write_one_on_nic(handle, nic, desc._c, addr, n, offset, flag)
            call = "tavrin_write_one_on_nic"
        del hold
        if rc != 0:
            where = "" if nic is None else f", nic={nic}"
            raise _errors.failure(call, f"target id {desc.id}, {n} bytes at offset {offset}, notify={bool(notify)}{where}")

    @staticmethod
    def _batch_entries(
        ops: Optional[Iterable[Any]], targets: Any, sources: Optional[Sequence[Any]], offsets: Any
    ) -> List[Tuple[Any, Any, Any]]:
        """The (descriptor, source, offset) entries of write_batch, from either of its forms."""
        if ops is not None:
            if targets is not None or sources is not None or offsets is not None:
                raise TypeError("write_batch takes ops, or targets, sources and offsets, not both")
            if isinstance(ops, (str, bytes, bytearray, memoryview)):
                raise TypeError(f"ops must be (descriptor, source, offset) entries, not {type(ops).__name__}")
            entries = list(ops)
            for i, entry in enumerate(entries):
                if not isinstance(entry, (tuple, list)) or len(entry) != 3:
                    raise TypeError(f"operation {i}: an entry is (descriptor, source, offset), not {entry!r:.60}")
            return entries  # type: ignore[return-value]
        if sources is None:
            if targets is None and offsets is None:
                raise TypeError("write_batch needs ops, or targets and sources (and offsets)")
            raise TypeError("write_batch with arrays needs sources")
        sources = list(sources)
        count = len(sources)
        if targets is None:
            raise TypeError("write_batch with arrays needs targets (one Descriptor for all, or one per source)")
        target_list = [targets] * count if type(targets) is Descriptor else list(targets)
        if offsets is None:
            offset_list: List[Any] = [0] * count
        else:
            # A NumPy array gives Python ints at once rather than one scalar object each.
            offset_list = offsets.tolist() if hasattr(offsets, "tolist") else list(offsets)
        if not len(target_list) == count == len(offset_list):
            raise ValueError(
                f"write_batch: {len(target_list)} targets, {count} sources and {len(offset_list)} offsets; "
                "the arrays must have one length"
            )
        return list(zip(target_list, sources, offset_list))

    def write_batch(
        self,
        ops: Optional[Iterable[Tuple[Descriptor, Any, int]]] = None,
        notify: bool = False,
        *,
        targets: Union[Descriptor, Sequence[Descriptor], None] = None,
        sources: Optional[Sequence[Any]] = None,
        offsets: Optional[Sequence[int]] = None,
    ) -> Tuple[OpStatus, ...]:
        """Performs many writes with one library call (``tavrin_write_batch``) and returns once
        each has completed or failed.

        The operations are either ``ops``, entries (descriptor, source, offset), or three
        arrays of one length: ``targets`` (one Descriptor for all, or one per operation),
        ``sources`` and ``offsets`` (ints or a NumPy integer array; default 0 each). A source is
        anything ``write`` takes, and each writes all its bytes at its offset of its target's
        buffer. The operations of one target go in order through one NIC; targets take the
        NICs round-robin. notify=True announces each distinct target once (one ``Received``
        with its ``immediate``, for one credit) after every byte of that target is in place; a
        target of which an operation failed is not announced.

        Returns one ``OpStatus`` per operation, all COMPLETED. When an operation fails it raises
        the library's error (its class by the error's kind; the text names the lowest failed
        operation, "tavrin_write_batch failed: operation 3: ...") with ``statuses``, one
        OpStatus per operation, and ``index``, that operation's index. Every argument is
        checked first: a bad one raises TypeError or ValueError naming its operation, and
        nothing is written. The interpreter lock is released for the whole library call."""
        handle = self._handle()
        entries = self._batch_entries(ops, targets, sources, offsets)
        count = len(entries)
        if count == 0:
            raise ValueError("write_batch needs at least one operation")
        # The records as 64-bit words (target, source, length, offset, 32 reserved bytes), made
        # into the C array in one step.
        words: List[int] = []
        views: List[memoryview] = []
        holds: List[Any] = []
        try:
            for i, (desc, src, offset) in enumerate(entries):
                if type(desc) is not Descriptor:
                    raise TypeError(f"operation {i}: the target must be a tavrin.Descriptor, not {type(desc).__name__}")
                kind = type(src)
                if kind is bytes or kind is bytearray or kind is memoryview:
                    view = memoryview(src)
                    views.append(view)
                    n = view.nbytes
                    if n == 0 or not view.contiguous:
                        need = "at least one byte" if n == 0 else "contiguous memory"
                        raise ValueError(f"write_batch operation {i} needs {need}")
                    addr = _native.view_address(view)
                else:
                    addr, n, hold = self._source(src, f"write_batch operation {i}")
                    (views if isinstance(hold, memoryview) else holds).append(hold)
                if type(offset) is not int:
                    if isinstance(offset, bool) or not hasattr(type(offset), "__index__"):
                        raise TypeError(f"operation {i}: the offset must be an int, not {type(offset).__name__}")
                    offset = operator.index(offset)
                if offset < 0 or n > _MAX_WRITE or offset + n > desc._length:
                    try:
                        self._check_range(desc, offset, n)
                    except ValueError as exc:
                        raise ValueError(f"operation {i}: {exc}") from None
                words += (ctypes.addressof(desc._c), addr, n, offset, 0, 0, 0, 0)
            # array.array converts the words in C; ctypes would take them one argument at a time.
            records = array.array("Q", words)
            status = array.array("I", [int(OpStatus.NOT_ATTEMPTED)]) * count
            rc = self._lib.tavrin_write_batch(
                handle,
                (_library.WriteOpC * count).from_buffer(records),
                count,
                1 if notify else 0,
                (ctypes.c_uint32 * count).from_buffer(status),
            )
        finally:
            for view in views:
                view.release()
        del holds, entries
        if rc == 0:
            return (OpStatus.COMPLETED,) * count
        statuses = tuple(OpStatus(v) for v in status)
        exc = _errors.failure("tavrin_write_batch", f"{count} operations, notify={bool(notify)}")
        exc.statuses = statuses
        exc.index = next((i for i, s in enumerate(statuses) if s is OpStatus.FAILED), None)
        raise exc

    def stream(self, desc: Descriptor, text: str = "python stream") -> Stream:
        """Opens a stream of writes into desc's buffer on a round-robin NIC."""
        handle = self._handle()
        if type(desc) is not Descriptor:
            raise TypeError(f"desc must be a tavrin.Descriptor, not {type(desc).__name__}")
        if not isinstance(text, str) or "\0" in text:
            raise TypeError("text must be a str without NUL characters")
        sh = self._lib.tavrin_write_begin(handle, text.encode("utf-8"), desc._c)
        if not sh:
            raise _errors.failure("tavrin_write_begin", f"target id {desc.id}")
        stream = Stream(self, sh, desc)
        self._streams.add(stream)
        return stream

    def send_completion(self, peer: str, request_id: int, status: int = 0) -> None:
        """Acknowledges request_id to peer with status (the peer sees ``Completed``)."""
        encoded = _peer_id(peer)
        _check_uint("request_id", request_id, 64)
        _check_uint("status", status, 32)
        if self._lib.tavrin_send_completion(self._handle(), encoded, request_id, status) != 0:
            raise _errors.failure("tavrin_send_completion", f"peer={peer!r}, request_id={request_id}, status={status}")

    # ---- notifications ----

    @property
    def notifications_dropped(self) -> int:
        """Notifications lost because the queue was full (millions unread)."""
        return self._queue.dropped  # type: ignore[no-any-return]

    def get_notification(self, timeout: Optional[float] = None) -> Optional[Notification]:
        """The next notification, waiting up to timeout seconds (None: for ever) without the
        interpreter lock; None when none came."""
        self._handle()
        if self._returned:
            return self._returned.popleft()
        if not self._loops_running:
            event = self._queue.get_nowait()
            if event is None:
                self._nothing_can_arrive()
            return _notification(event)
        event = self._queue.get(timeout)
        return None if event is None else _notification(event)

    def notifications(self, timeout: Optional[float] = None) -> Iterator[Notification]:
        """Iterates over notifications as they come; ends once none has come for timeout
        seconds (None: never ends)."""
        while True:
            item = self.get_notification(timeout)
            if item is None:
                return
            yield item

    async def next_notification(self, timeout: Optional[float] = None) -> Notification:
        """Awaits the next notification; asyncio.TimeoutError after timeout seconds. The
        running loop watches the queue's eventfd; only one event loop may wait on a node."""
        self._handle()
        if self._returned:
            return self._returned.popleft()
        event = self._queue.get_nowait()
        if event is not None:
            return _notification(event)
        self._nothing_can_arrive()
        loop = asyncio.get_running_loop()
        if self._reader_loop is not None and self._reader_loop is not loop:
            raise RuntimeError("notifications of this node are already awaited in another event loop")
        waiter: "asyncio.Future[Notification]" = loop.create_future()
        self._waiters.append(waiter)
        if self._reader_loop is None:
            loop.add_reader(self._queue.fileno(), self._on_readable)
            self._reader_loop = loop
        try:
            return await asyncio.wait_for(waiter, timeout)
        except BaseException as exc:
            if waiter.done() and not waiter.cancelled() and waiter.exception() is None:
                self._returned.appendleft(waiter.result())
            if isinstance(exc, asyncio.TimeoutError):
                raise asyncio.TimeoutError(f"no notification came within {timeout} s") from None
            raise
        finally:
            if waiter in self._waiters:
                self._waiters.remove(waiter)
            if not self._waiters:
                self._drop_reader()

    def _on_readable(self) -> None:
        while self._waiters:
            waiter = self._waiters[0]
            if waiter.done():
                self._waiters.popleft()
                continue
            event = self._queue.get_nowait()
            if event is None:
                return
            self._waiters.popleft()
            waiter.set_result(_notification(event))
        self._drop_reader()

    def _drop_reader(self) -> None:
        if self._reader_loop is not None:
            if not self._reader_loop.is_closed():
                self._reader_loop.remove_reader(self._queue.fileno())
            self._reader_loop = None

    def __repr__(self) -> str:
        state = "closed" if self._h is None else f"{self._nic_count} NIC(s)"
        return f"<tavrin.Node {list(self.addresses)!r} {state}>"
