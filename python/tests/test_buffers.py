"""Buffers: the buffer protocol, read-only and layout refusals, zero-copy views, GPU paths."""
from __future__ import annotations

import array
import mmap

import numpy as np
import pytest

import tavrin


def written(pair, target_obj, payload=b"tavrin-python-payload", offset=8):
    """Registers target_obj at b, writes payload into it from a, returns the Buffer."""
    a, b = pair
    buf = b.register_buffer(target_obj)
    a.write(tavrin.Descriptor.from_bytes(bytes(buf.descriptor)), payload, offset=offset)
    return buf


@pytest.mark.parametrize(
    "make",
    [
        lambda: bytearray(4096),
        lambda: np.zeros(1024, dtype=np.uint32),
        lambda: np.zeros((32, 32), dtype=np.float64, order="F"),  # F-contiguous is one block too
        lambda: array.array("b", bytes(512)),
        lambda: mmap.mmap(-1, 8192),
    ],
    ids=["bytearray", "numpy", "numpy-fortran", "array", "mmap"],
)
def test_writable_buffer_protocol_objects_receive_writes(pair, make):
    obj = make()
    payload = b"tavrin-python-payload"
    buf = written(pair, obj, payload)
    assert buf.kind == "host"
    if isinstance(obj, np.ndarray):
        assert buf.address == obj.ctypes.data
        assert obj.tobytes(order="A")[8 : 8 + len(payload)] == payload
    else:
        assert bytes(memoryview(obj).cast("B")[8 : 8 + len(payload)]) == payload
    buf.free()


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: b"read-only bytes", TypeError, "read-only"),
        (lambda: memoryview(bytearray(64)).toreadonly(), TypeError, "read-only"),
        (lambda: np.frombuffer(b"x" * 64, dtype=np.uint8), TypeError, "read-only"),
        (lambda: np.zeros((8, 8), dtype=np.uint8)[:, ::2], ValueError, "contiguous"),
        (lambda: bytearray(), ValueError, "at least one byte"),
        (lambda: 12345, TypeError, "buffer protocol"),
        (lambda: "text", TypeError, "buffer protocol"),
    ],
    ids=["bytes", "readonly-view", "readonly-numpy", "strided", "empty", "int", "str"],
)
def test_register_refusals_reach_no_library_call(pair, make, error, message):
    _, b = pair
    before = b.next_request_id()
    with pytest.raises(error, match=message):
        b.register_buffer(make())
    # Registration takes an id even when it fails: none taken means the library was not called.
    assert b.next_request_id() == before + 1


def test_registered_bytearray_cannot_be_resized_until_freed(pair):
    _, b = pair
    data = bytearray(1024)
    buf = b.register_buffer(data)
    with pytest.raises(BufferError):
        data.extend(b"more")
    view = buf.memoryview()  # a view of the host object, which does not hold up freeing
    view[0] = 1
    assert data[0] == 1
    buf.free()
    assert buf.closed
    with pytest.raises(BufferError):
        data.extend(b"more")  # the user's own view still holds it
    view.release()
    data.extend(b"more")
    assert len(data) == 1028


def test_a_registered_slice_is_only_that_slice(pair):
    a, b = pair
    whole = bytearray(256)
    part = memoryview(whole)[64:128]
    buf = b.register_buffer(part)
    assert buf.nbytes == 64 and buf.memoryview().nbytes == 64
    a.write(buf.descriptor, b"\xff" * 64)
    assert whole[63] == 0 and whole[64:128] == b"\xff" * 64 and whole[128] == 0
    with pytest.raises(ValueError, match="do not fit"):
        a.write(buf.descriptor, b"x" * 65)
    buf.free()


def test_write_sources(pair):
    a, b = pair
    with b.allocate_buffer(1 << 16) as target:
        desc = target.descriptor
        view = target.numpy()
        sources = [
            b"plain bytes",
            memoryview(b"read-only view is fine as a source"),
            np.arange(100, dtype=np.uint16),
            bytearray(b"bytearray"),
        ]
        offset = 0
        for src in sources:
            raw = memoryview(src).cast("B").tobytes()
            a.write(desc, src, offset=offset)
            assert view[offset : offset + len(raw)].tobytes() == raw
            offset += len(raw)
        del view


@pytest.mark.parametrize(
    "src, kwargs, error, message",
    [
        (np.zeros((4, 4))[:, 1], {}, ValueError, "contiguous"),
        (b"", {}, ValueError, "at least one byte"),
        (b"x" * 17, {"offset": 4096 - 16}, ValueError, "do not fit"),
        (b"x", {"offset": -1}, ValueError, "offset"),
        (b"x", {"nic": 1}, ValueError, "out of range"),
        (object(), {}, TypeError, "buffer protocol"),
        (b"x", {"offset": 1.0}, TypeError, "offset"),
    ],
    ids=["strided", "empty", "past-end", "negative-offset", "nic", "object", "float-offset"],
)
def test_bad_writes_are_refused_before_posting(pair, src, kwargs, error, message):
    a, b = pair
    with b.allocate_buffer(4096) as target:
        with pytest.raises(error, match=message):
            a.write(target.descriptor, src, **kwargs)
        assert a.stats(0).writes_posted == 0 and a.stats(0).lkey_registrations == 0
    with pytest.raises(TypeError, match="Descriptor"):
        a.write(bytes(target.descriptor), b"x")  # type: ignore[arg-type]


def test_library_buffers_are_zero_copy_views(pair):
    a, b = pair
    with b.allocate_buffer(4096) as target:
        arr = target.numpy(dtype=np.uint32)
        mv = target.memoryview()
        assert not mv.readonly and mv.nbytes == 4096
        assert arr.ctypes.data == target.address and arr.flags.writeable
        # The peer's write shows in both views made before it.
        a.write(target.descriptor, np.full(4, 0xDEADBEEF, dtype=np.uint32), offset=16)
        assert list(arr[4:8]) == [0xDEADBEEF] * 4
        assert mv[16:20] == b"\xef\xbe\xad\xde"
        # And a local store through one view is seen through the other: the same memory.
        mv[0] = 0x5A
        assert arr[0] & 0xFF == 0x5A
        with pytest.raises(BufferError):
            target.free()
        del arr
        mv.release()


def test_send_pool_slab_as_source(pair):
    a, b = pair
    pool = a.send_pool(2, 4096)
    with b.allocate_buffer(4096) as target:
        with pool.get() as s1, pool.get() as s2:
            assert pool.get() is None
            s1.numpy()[:] = 7
            s2.memoryview()[:4] = b"slab"
            a.write(target.descriptor, s1, notify=False)
            a.write(target.descriptor, s2.memoryview()[:4], offset=100)
            got = target.memoryview()
            assert got[0] == 7 and got[99] == 7 and got[100:104] == b"slab"
            got.release()
        assert pool.get() is not None
    assert a.stats(0).lkey_registrations == 0  # slabs are a send region


class FakeDeviceArray:
    """Exposes only __cuda_array_interface__, over host memory (as a GPU array would)."""

    def __init__(self, host: np.ndarray, readonly: bool = False, strides=None) -> None:
        self.host = host
        self.__cuda_array_interface__ = {
            "shape": host.shape,
            "typestr": host.dtype.str,
            "data": (host.ctypes.data, readonly),
            "strides": strides,
            "version": 3,
        }


class DlpackOnly:
    def __init__(self, host: np.ndarray) -> None:
        self.host = host

    def __dlpack__(self, stream=None):
        return self.host.__dlpack__()

    def __dlpack_device__(self):
        return self.host.__dlpack_device__()


@pytest.mark.parametrize("wrap", [FakeDeviceArray, DlpackOnly], ids=["cuda-array-interface", "dlpack"])
def test_device_arrays_register_their_pointer(pair, wrap):
    a, b = pair
    host = np.zeros(2048, dtype=np.float32)
    obj = wrap(host)
    with pytest.raises(TypeError):
        memoryview(obj)  # type: ignore[arg-type]
    buf = b.register_buffer(obj)
    assert buf.kind == "device"
    assert buf.descriptor.address == host.ctypes.data and buf.descriptor.length == host.nbytes
    with pytest.raises(TypeError, match="no host view"):
        buf.memoryview()
    payload = np.arange(16, dtype=np.float32)
    a.write(buf.descriptor, payload, offset=64)
    assert np.array_equal(host[16:32], payload)
    # A device array is also a write source, read through its pointer.
    with b.allocate_buffer(4096) as back:
        a.write(back.descriptor, FakeDeviceArray(payload), offset=0)
        assert np.array_equal(back.numpy(np.float32)[:16], payload)
    buf.free()


@pytest.mark.parametrize(
    "obj, error, message",
    [
        (FakeDeviceArray(np.zeros(64, np.float32), readonly=True), TypeError, "read-only"),
        (FakeDeviceArray(np.zeros((8, 8), np.float32), strides=(4, 32)), ValueError, "contiguous"),
        (FakeDeviceArray(np.zeros(0, np.float32)), ValueError, "at least one byte"),
    ],
    ids=["readonly", "strided", "empty"],
)
def test_device_array_refusals(pair, obj, error, message):
    _, b = pair
    with pytest.raises(error, match=message):
        b.register_buffer(obj)


def test_a_refused_allocation_says_how_much_was_asked(pair):
    _, b = pair
    size = 1 << 60  # no host maps an exabyte
    with pytest.raises(tavrin.Error) as caught:
        b.allocate_buffer(size)
    err = caught.value
    assert err.call == "tavrin_allocate_buffer"
    assert err.library_text is not None and err.library_text.startswith("tavrin_allocate_buffer failed: ")
    assert str(err) == f"{err.library_text} ({size} bytes asked)"
