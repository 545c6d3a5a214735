"""Closing nodes, buffers, streams and pools while things are still live."""
from __future__ import annotations

import threading
import time

import numpy as np
import pytest

import tavrin
from conftest import connect


def test_closing_a_node_with_live_views_raises_and_keeps_it_usable():
    a, b = tavrin.Node("mlx5_0"), tavrin.Node("mlx5_1")
    connect(a, b)
    target = b.allocate_buffer(4096)
    view = target.memoryview()
    arr = target.numpy()
    with pytest.raises(BufferError, match="2 view"):
        b.close()
    assert not b.closed
    a.write(target.descriptor, b"still works", offset=0)
    assert bytes(view[:11]) == b"still works"
    view.release()
    with pytest.raises(BufferError, match="1 view"):
        b.close()
    del arr
    b.close()
    assert b.closed and target.closed
    with pytest.raises(ValueError, match="freed"):
        target.memoryview()
    a.close()


def test_live_slab_views_block_close_too():
    a = tavrin.Node("mlx5_0")
    pool = a.send_pool(2, 4096)
    slab = pool.get()
    arr = slab.numpy()
    with pytest.raises(BufferError):
        a.close()
    with pytest.raises(BufferError):
        slab.put()
    del arr
    a.close()
    with pytest.raises(ValueError):
        slab.memoryview()


def test_closing_a_node_ends_streams_and_frees_buffers(pair):
    a, b = pair
    target = b.allocate_buffer(1 << 16)
    host = bytearray(4096)
    registered = b.register_buffer(host)
    stream = a.stream(target.descriptor)
    stream.write(b"chunk-1", offset=0, notify=True)
    with a.stream(registered.descriptor) as other:
        other.write(b"into host memory", offset=10)
    assert other.closed and host[10:26] == b"into host memory"
    assert b.get_notification(timeout=2.0) == tavrin.Received(target.descriptor.immediate, 0)
    b.close()
    assert target.closed and registered.closed
    host.extend(b"resizable again")  # the export is given back
    a.close()
    assert stream.closed
    with pytest.raises(ValueError, match="closed"):
        stream.write(b"x")
    for call in (lambda: a.write(target.descriptor, b"x"), lambda: a.stats(0), lambda: a.get_notification(0)):
        with pytest.raises(ValueError, match="closed"):
            call()
    a.close()  # twice is fine


def test_freeing_a_buffer_with_live_views_raises(pair):
    _, b = pair
    buf = b.allocate_buffer(4096)
    arr = buf.numpy(np.uint64)
    with pytest.raises(BufferError):
        buf.free()
    assert not buf.closed
    del arr
    buf.free()
    buf.free()
    assert buf.closed


def test_close_wakes_a_thread_waiting_for_notifications():
    node = tavrin.Node("mlx5_1")
    node.start_event_loops()
    outcome = []

    def wait():
        try:
            outcome.append(node.get_notification(timeout=10.0))
        except ValueError as exc:
            outcome.append(exc)

    thread = threading.Thread(target=wait)
    thread.start()
    time.sleep(0.2)
    started = time.monotonic()
    node.close()
    thread.join(5.0)
    assert not thread.is_alive() and time.monotonic() - started < 2.0
    assert isinstance(outcome[0], ValueError)


def test_notification_slots_run_out_cleanly_and_are_reused():
    from tavrin import _native

    held = []
    with pytest.raises(RuntimeError, match="at most"):
        while True:
            held.append(_native.Queue())
    with pytest.raises(RuntimeError, match="at most"):
        tavrin.Node("mlx5_0")
    held.pop().close()
    held.pop().close()
    a, b = tavrin.Node("mlx5_0"), tavrin.Node("mlx5_1")
    try:
        connect(a, b)
        b.start_event_loops()
        t = b.allocate_buffer(64)
        a.write(t.descriptor, b"x", notify=True)
        assert b.get_notification(2.0) == tavrin.Received(t.descriptor.immediate, 0)
    finally:
        a.close()
        b.close()
        for q in held:
            q.close()
    # The same slots serve new nodes, which see none of their predecessors' events.
    for _ in range(3):
        a, b = tavrin.Node("mlx5_0"), tavrin.Node("mlx5_1")
        connect(a, b)
        b.start_event_loops()
        t = b.allocate_buffer(64)
        a.write(t.descriptor, b"x", notify=True)
        a.write(t.descriptor, b"x", notify=True)
        assert [n.imm for n in b.notifications(timeout=0.3)] == [t.descriptor.immediate] * 2
        a.close()
        b.close()
