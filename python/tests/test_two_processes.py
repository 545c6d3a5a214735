"""Two hosts in two processes, exchanging peer NICs and descriptors as bytes over pipes."""
from __future__ import annotations

import hashlib
import os
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

import tavrin
from peer_main import SLOT, pattern, recv, send

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def receiver():
    proc = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "peer_main.py"), "mlx5_1"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
    )
    yield proc
    if proc.poll() is None:
        proc.kill()
    proc.wait(10)


def test_writes_between_processes(receiver):
    count = 40
    with tavrin.Node("mlx5_0") as node:
        rid_name = recv(receiver.stdout).decode()
        node.register_peer(rid_name, recv(receiver.stdout))
        slots = tavrin.Descriptor.from_bytes(recv(receiver.stdout))
        bulk = tavrin.Descriptor.from_bytes(recv(receiver.stdout))
        assert slots.address != bulk.address and bulk.length == 1 << 20
        send(receiver.stdin, f"writer-{os.getpid()}".encode(), tavrin.pack_peer_nics(node.local_nics()),
             struct.pack("<I", count))
        assert recv(receiver.stdout) == b"ready"
        node.start_event_loops()

        pool = node.send_pool(2, SLOT)
        ids = []
        with node.stream(slots) as stream:
            for seq in range(count):
                with pool.get() as slab:
                    rid = node.next_request_id()
                    view = slab.memoryview()
                    view[:8] = struct.pack("<Q", rid)
                    view[8:] = pattern(seq, SLOT - 8)
                    view.release()
                    if seq % 2:
                        stream.write(slab, offset=seq * SLOT, notify=True)
                    else:
                        node.write(slots, slab, offset=seq * SLOT, notify=True)
                ids.append(rid)
        acks = {}
        for note in node.notifications(timeout=10.0):
            acks[note.request_id] = note.status
            if len(acks) == count:
                break
        assert acks == {rid: 0 for rid in ids}

        data = np.random.default_rng(7).integers(0, 256, 1 << 20, dtype=np.uint8)
        node.write(bulk, data[: 1 << 19])
        node.write(bulk, data[1 << 19 :], offset=1 << 19)
        send(receiver.stdin, b"done")
        digest = recv(receiver.stdout)
        seen, bad = struct.unpack("<II", recv(receiver.stdout))
        send(receiver.stdin, b"bye")
        assert (seen, bad) == (count, 0)
        assert digest == hashlib.sha256(data.tobytes()).digest()
    assert receiver.wait(10) == 0


def test_writing_to_a_dead_process_fails_with_the_library_text(receiver):
    config = tavrin.Config(completion_timeout_ms=2000, max_write_retries=0)
    with tavrin.Node("mlx5_0", config=config) as node:
        name = recv(receiver.stdout).decode()
        node.register_peer(name, recv(receiver.stdout))
        slots = tavrin.Descriptor.from_bytes(recv(receiver.stdout))
        recv(receiver.stdout)
        node.write(slots, b"alive")  # reaches the live process
        receiver.kill()
        receiver.wait(10)
        with pytest.raises(tavrin.Error) as info:
            node.write(slots, b"gone")
        assert str(info.value).startswith("tavrin_write_one failed: ")
        assert info.value.library_text == str(info.value)


def test_notifications_are_queued_while_python_holds_the_interpreter():
    """Another process writes while this one's main thread keeps the interpreter lock for
    good (a long switch interval and a busy loop): the event-loop threads queue every
    notification all the same, because they never wait for the lock."""
    count = 50
    writer = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "writer_main.py"), "mlx5_0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE
    )
    old = sys.getswitchinterval()
    try:
        with tavrin.Node("mlx5_1") as node, node.allocate_buffer(4096) as target:
            send(writer.stdin, tavrin.pack_peer_nics(node.local_nics()), bytes(target.descriptor), struct.pack("<I", count))
            node.register_peer("writer", recv(writer.stdout))
            node.start_event_loops()
            sys.setswitchinterval(30.0)
            send(writer.stdin, b"go")
            deadline = time.monotonic() + 10.0
            while node._queue.pending < count and time.monotonic() < deadline:
                pass
            queued = node._queue.pending
            sys.setswitchinterval(old)
            assert queued == count
            assert recv(writer.stdout) == b"done"
            assert [n.imm for n in node.notifications(timeout=0.2)] == [target.descriptor.immediate] * count
            view = target.numpy(np.uint32)
            assert view[:count].tolist() == list(range(count))
            del view
        send(writer.stdin, b"bye")
        assert writer.wait(10) == 0
    finally:
        sys.setswitchinterval(old)
        if writer.poll() is None:
            writer.kill()
            writer.wait(10)
