"""Two hosts moving data through tavrin from Python, as two processes of this script.

The writer (started by hand) runs the receiver as a child process and talks to it over the
child's stdin/stdout, the out-of-band channel real hosts would have: each side sends its node id
and NICs as bytes, the receiver also a buffer descriptor. The writer then makes notified writes
from a NumPy array; the receiver awaits each notification with asyncio, checks the bytes and
acknowledges with a completion notice, which the writer reads from its notification queue.

    LD_LIBRARY_PATH=<build>/softfabric python two_hosts.py [writer-address receiver-address]
"""
from __future__ import annotations

import asyncio
import struct
import subprocess
import sys

import numpy as np

import tavrin

CHUNK, COUNT = 64 * 1024, 8


def send(pipe, *frames: bytes) -> None:
    for frame in frames:
        pipe.write(struct.pack("<I", len(frame)) + frame)
    pipe.flush()


def recv(pipe) -> bytes:
    (n,) = struct.unpack("<I", pipe.read(4))
    return pipe.read(n)


def expected(seq: int) -> np.ndarray:
    return np.random.default_rng(seq).integers(0, 256, CHUNK, dtype=np.uint8)


async def receive(address: str) -> int:
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    with tavrin.Node(address) as node, node.allocate_buffer(CHUNK * COUNT) as target:
        send(out, b"receiver", tavrin.pack_peer_nics(node.local_nics()), bytes(target.descriptor))
        node.register_peer(recv(inp).decode(), recv(inp))
        node.start_event_loops()
        send(out, b"ready")
        data = target.numpy()  # the library's memory, no copy
        bad = 0
        for seq in range(COUNT):
            note = await node.next_notification(timeout=10)
            chunk = data[seq * CHUNK : (seq + 1) * CHUNK]
            ok = note.imm == target.descriptor.immediate and np.array_equal(chunk, expected(seq))
            bad += not ok
            node.send_completion("writer", seq + 1, 0 if ok else 1)
        del data, chunk  # no view may outlive the buffer
        return 1 if bad else 0


def write(writer_address: str, receiver_address: str) -> int:
    child = subprocess.Popen([sys.executable, __file__, "--receiver", receiver_address],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    with tavrin.Node(writer_address) as node:
        peer, nics = recv(child.stdout).decode(), recv(child.stdout)
        target = tavrin.Descriptor.from_bytes(recv(child.stdout))
        node.register_peer(peer, nics)
        send(child.stdin, b"writer", tavrin.pack_peer_nics(node.local_nics()))
        node.start_event_loops()
        assert recv(child.stdout) == b"ready"
        for seq in range(COUNT):
            node.write(target, expected(seq), offset=seq * CHUNK, notify=True)
        acks = [node.get_notification(timeout=10) for _ in range(COUNT)]
        good = all(isinstance(a, tavrin.Completed) and a.status == 0 for a in acks)
        print(f"[writer] {COUNT} writes of {CHUNK} bytes, acknowledged: {good}; {node.stats(0)}")
    status = child.wait(30)
    print("[writer]", "all writes arrived intact" if good and status == 0 else "FAILED")
    return 0 if good and status == 0 else 1


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--receiver":
        sys.exit(asyncio.run(receive(sys.argv[2])))
    sys.exit(write(*(sys.argv[1:3] if len(sys.argv) >= 3 else ("mlx5_0", "mlx5_1"))))
