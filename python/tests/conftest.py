"""Fixtures: nodes on the software fabric's two default devices (each a host of its own).

The test command runs these with LD_LIBRARY_PATH naming the fabric and TAVRIN_LIBRARY the
build tree's library."""
from __future__ import annotations

from typing import Iterator, Tuple

import pytest

import tavrin

WRITER_DEVICE = "mlx5_0"
RECEIVER_DEVICE = "mlx5_1"


def connect(a: tavrin.Node, b: tavrin.Node) -> None:
    a.register_peer("b", tavrin.pack_peer_nics(b.local_nics()))
    b.register_peer("a", tavrin.pack_peer_nics(a.local_nics()))


@pytest.fixture
def pair() -> Iterator[Tuple[tavrin.Node, tavrin.Node]]:
    """A writer node "a" and a receiver node "b", registered with each other, loops running."""
    a = tavrin.Node(WRITER_DEVICE)
    b = tavrin.Node(RECEIVER_DEVICE)
    connect(a, b)
    a.start_event_loops()
    b.start_event_loops()
    yield a, b
    for node in (a, b):
        node.close()
