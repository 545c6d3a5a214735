"""Node.write_batch: many writes in one library call, a status per operation."""
from __future__ import annotations

import threading
import time

import numpy as np
import pytest

import tavrin
from tavrin import OpStatus

from conftest import connect


def pattern(k: int, n: int) -> bytes:
    """Bytes of operation k: every byte says which operation wrote it."""
    return bytes((k * 7 + j) % 251 for j in range(n))


def scattered(k: int, count: int, n: int) -> int:
    """Offset of operation k: the operations land out of order across the target."""
    return ((k * 37) % count) * n


def test_every_operation_lands_byte_for_byte_in_both_forms(pair):
    a, b = pair
    count, n = 300, 200
    sources = [pattern(k, n) for k in range(count)]
    # Entries, with sources of every kind write takes.
    target = b.allocate_buffer(count * n)
    kinds = [bytes, bytearray, lambda s: np.frombuffer(s, dtype=np.uint8).copy(), memoryview]
    ops = [(target.descriptor, kinds[k % 4](sources[k]), scattered(k, count, n)) for k in range(count)]
    assert a.write_batch(ops) == (OpStatus.COMPLETED,) * count
    # Arrays: one descriptor for all, offsets as a NumPy array.
    other = b.allocate_buffer(count * n)
    offsets = np.array([scattered(k, count, n) for k in range(count)], dtype=np.uint64)
    assert a.write_batch(targets=other.descriptor, sources=sources, offsets=offsets) == (OpStatus.COMPLETED,) * count
    for buf in (target, other):
        data = bytes(buf.memoryview())
        for k in range(count):
            at = scattered(k, count, n)
            assert data[at : at + n] == sources[k], k


def test_notified_batch_announces_each_target_once_after_its_bytes(pair):
    a, b = pair
    targets = [b.allocate_buffer(64 * 100) for _ in range(3)]
    ops = [(t.descriptor, pattern(k, 64), k * 64) for k in range(100) for t in targets]
    assert a.write_batch(ops, notify=True) == (OpStatus.COMPLETED,) * len(ops)
    seen = [b.get_notification(timeout=10) for _ in targets]
    assert sorted(s.imm for s in seen) == sorted(t.descriptor.immediate for t in targets)
    assert b.get_notification(timeout=0.2) is None
    for t in targets:
        data = bytes(t.memoryview())
        assert all(data[k * 64 : (k + 1) * 64] == pattern(k, 64) for k in range(100))


def test_a_failing_operation_in_the_middle_is_named_with_exact_statuses(pair):
    a, b = pair
    good = b.allocate_buffer(4096)
    spare = b.allocate_buffer(64)
    # A target whose key its owner never issued: the write into it fails at the peer.
    bogus = tavrin.Descriptor(
        spare.id, spare.address, spare.nbytes, [tavrin.NicKey(k.gid, k.rkey ^ 0x100, k.dctn, k.lid) for k in spare.descriptor.keys]
    )
    ops = [(good.descriptor, pattern(k, 64), k * 64) for k in range(10)]
    ops.insert(5, (bogus, b"x" * 8, 0))
    with pytest.raises(tavrin.TransportError) as info:
        a.write_batch(ops, notify=True)
    err = info.value
    assert str(err).startswith("tavrin_write_batch failed: operation 5: transport error: "), str(err)
    assert err.code == 3 and err.call == "tavrin_write_batch" and err.library_text == str(err)
    assert err.index == 5
    assert err.statuses == (OpStatus.COMPLETED,) * 5 + (OpStatus.FAILED,) + (OpStatus.COMPLETED,) * 5
    data = bytes(good.memoryview())
    assert all(data[k * 64 : (k + 1) * 64] == pattern(k, 64) for k in range(10))
    # The good target is announced, the failed one is not.
    assert b.get_notification(timeout=10).imm == good.descriptor.immediate
    assert b.get_notification(timeout=0.2) is None
    assert a.write_batch([(good.descriptor, b"again", 0)]) == (OpStatus.COMPLETED,)


def _bad_batches(t: tavrin.Descriptor):
    good = [(t, b"fine", 0), (t, b"fine", 8)]
    return [
        ("no operations", lambda a: a.write_batch([]), ValueError, "at least one operation"),
        ("empty arrays", lambda a: a.write_batch(targets=t, sources=[]), ValueError, "at least one operation"),
        ("nothing", lambda a: a.write_batch(), TypeError, "needs ops, or targets and sources"),
        ("both forms", lambda a: a.write_batch(good, targets=t, sources=[b"x"]), TypeError, "not both"),
        ("bytes as ops", lambda a: a.write_batch(b"abc"), TypeError, "ops must be"),
        ("short entry", lambda a: a.write_batch(good + [(t, b"x")]), TypeError, "operation 2: an entry is"),
        ("not a descriptor", lambda a: a.write_batch(good + [(None, b"x", 0)]), TypeError, "operation 2: the target"),
        ("empty source", lambda a: a.write_batch(good + [(t, b"", 0)]), ValueError, "at least one byte"),
        ("no buffer protocol", lambda a: a.write_batch(good + [(t, 42, 0)]), TypeError, "buffer protocol"),
        ("float offset", lambda a: a.write_batch(good + [(t, b"x", 1.5)]), TypeError, "operation 2: the offset"),
        ("bool offset", lambda a: a.write_batch(good + [(t, b"x", True)]), TypeError, "operation 2: the offset"),
        ("negative offset", lambda a: a.write_batch(good + [(t, b"x", -1)]), ValueError, "operation 2: offset"),
        ("beyond the target", lambda a: a.write_batch(good + [(t, b"x" * 8, 60)]), ValueError,
         "operation 2: 8 bytes at offset 60 do not fit the target buffer of 64 bytes"),
        ("offset over 64 bits", lambda a: a.write_batch(good + [(t, b"x", 1 << 64)]), ValueError, "operation 2: offset"),
        ("arrays of two lengths", lambda a: a.write_batch(targets=[t, t], sources=[b"x"] * 3), ValueError,
         "2 targets, 3 sources and 3 offsets"),
        ("arrays without targets", lambda a: a.write_batch(sources=[b"x"]), TypeError, "needs targets"),
        ("arrays without sources", lambda a: a.write_batch(targets=t), TypeError, "needs sources"),
    ]


@pytest.mark.parametrize("case", range(len(_bad_batches(None))), ids=[c[0] for c in _bad_batches(None)])
def test_bad_batches_are_refused_before_anything_is_posted(pair, case):
    a, b = pair
    target = b.allocate_buffer(64)
    _, call, error, message = _bad_batches(target.descriptor)[case]
    with pytest.raises(error, match=message):
        call(a)
    # Not even the good operations before the bad one were written.
    assert bytes(target.memoryview()) == bytes(64)
    assert a.stats(0).writes_posted == 0 and a.stats(0).writes_completed == 0


def test_another_thread_runs_while_a_batch_waits():
    # One credit and a peer that grants none: the batch's second notification waits for a
    # credit until the time limit.
    a = tavrin.Node("mlx5_0", config=tavrin.Config(initial_peer_credits=1, credit_timeout_ms=600))
    b = tavrin.Node("mlx5_1")
    try:
        connect(a, b)
        first, second = b.allocate_buffer(64), b.allocate_buffer(64)
        ticks = []
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                ticks.append(time.monotonic())
                time.sleep(0.005)

        ticker = threading.Thread(target=tick)
        ticker.start()
        started = time.monotonic()
        try:
            with pytest.raises(tavrin.Timeout, match=r"^tavrin_write_batch failed: operation 1: credit wait timeout") as info:
                a.write_batch([(first.descriptor, b"one", 0), (second.descriptor, b"two", 0)], notify=True)
        finally:
            stop.set()
            ticker.join()
        assert info.value.index == 1
        assert info.value.statuses == (OpStatus.COMPLETED, OpStatus.FAILED)
        # The other thread kept running during the whole wait.
        during = [t for t in ticks if started + 0.1 < t < started + 0.5]
        assert len(during) >= 20, len(during)
    finally:
        a.close()
        b.close()


def test_threads_batch_at_once_into_their_own_targets(pair):
    a, b = pair
    threads_n, rounds, count, n = 6, 20, 64, 128
    targets = [b.allocate_buffer(count * n) for _ in range(threads_n)]
    errors = []

    def run(t: int) -> None:
        try:
            for r in range(rounds):
                ops = [(targets[t].descriptor, pattern(t * 1000 + r * count + k, n), k * n) for k in range(count)]
                assert a.write_batch(ops) == (OpStatus.COMPLETED,) * count
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    workers = [threading.Thread(target=run, args=(t,)) for t in range(threads_n)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == []
    for t in range(threads_n):
        data = bytes(targets[t].memoryview())
        last = rounds - 1
        for k in range(count):
            assert data[k * n : (k + 1) * n] == pattern(t * 1000 + last * count + k, n), (t, k)
