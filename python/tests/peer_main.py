"""The receiving host of the two-process tests, run as its own process.

Speaks length-prefixed frames on stdin/stdout: sends its node id, NICs and two descriptors as
bytes, registers the writer, acknowledges each notified write after checking it (the first 8
bytes carry the request id, the rest follow pattern()), and on "done" replies with a digest of
its second buffer and the number of notified writes it saw (and how many were wrong)."""
from __future__ import annotations

import hashlib
import os
import struct
import sys

import tavrin

SLOT = 4096


def pattern(seq: int, n: int) -> bytes:
    return bytes((seq * 31 + i * 7) & 0xFF for i in range(n))


def send(out, *frames: bytes) -> None:
    for f in frames:
        out.write(struct.pack("<I", len(f)) + f)
    out.flush()


def recv(inp) -> bytes:
    head = inp.read(4)
    if len(head) < 4:
        raise EOFError
    (n,) = struct.unpack("<I", head)
    return inp.read(n)


def main() -> int:
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    device = sys.argv[1] if len(sys.argv) > 1 else "mlx5_1"
    with tavrin.Node(device) as node:
        node.buffer_pool(2, 1 << 20)
        slots, bulk = node.allocate_buffer(1 << 20), node.allocate_buffer(1 << 20)
        me = f"receiver-{os.getpid()}"
        send(out, me.encode(), tavrin.pack_peer_nics(node.local_nics()), bytes(slots.descriptor), bytes(bulk.descriptor))
        writer = recv(inp).decode()
        node.register_peer(writer, recv(inp))
        (expected,) = struct.unpack("<I", recv(inp))
        node.start_event_loops()
        send(out, b"ready")
        seen = bad = 0
        for note in node.notifications(timeout=10.0):
            view = slots.memoryview()
            chunk = bytes(view[seen * SLOT : (seen + 1) * SLOT])
            view.release()
            (request_id,) = struct.unpack_from("<Q", chunk)
            ok = note == tavrin.Received(slots.descriptor.immediate, 0) and chunk[8:] == pattern(seen, SLOT - 8)
            bad += not ok
            node.send_completion(writer, request_id, 0 if ok else 1)
            seen += 1
            if seen == expected:
                break
        if recv(inp) != b"done":
            return 2
        view = bulk.memoryview()
        digest = hashlib.sha256(view).digest()
        view.release()
        send(out, digest, struct.pack("<II", seen, bad))
        recv(inp)  # "bye": the writer has read the verdict
    return 0


if __name__ == "__main__":
    sys.exit(main())
