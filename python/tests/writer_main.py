"""A writing host for the tests, run as its own process: receives the target's NICs and a
descriptor as frames on stdin, answers with its own NICs, and on "go" makes the given number of
notified writes, then answers "done"."""
from __future__ import annotations

import struct
import sys

import tavrin
from peer_main import recv, send


def main() -> int:
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    with tavrin.Node(sys.argv[1] if len(sys.argv) > 1 else "mlx5_0") as node:
        node.register_peer("target", recv(inp))
        target = tavrin.Descriptor.from_bytes(recv(inp))
        (count,) = struct.unpack("<I", recv(inp))
        send(out, tavrin.pack_peer_nics(node.local_nics()))
        node.start_event_loops()
        if recv(inp) != b"go":
            return 2
        for i in range(count):
            node.write(target, i.to_bytes(4, "little"), offset=4 * i, notify=True)
        send(out, b"done")
        recv(inp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
