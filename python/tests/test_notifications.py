"""Notifications through the blocking queue and asyncio, per node, under load."""
from __future__ import annotations

import asyncio
import collections
import itertools
import threading
import time

import numpy as np
import pytest

import tavrin
from conftest import RECEIVER_DEVICE, WRITER_DEVICE, connect


def test_every_notified_write_is_reported_in_order(pair):
    a, b = pair
    targets = [b.allocate_buffer(4096) for _ in range(3)]
    expected = []
    for i in range(300):
        t = targets[i % 3]
        a.write(t.descriptor, i.to_bytes(8, "little"), offset=(i // 3 % 512) * 8, notify=True)
        expected.append(t.descriptor.immediate)
        if i % 7 == 0:
            a.write(t.descriptor, b"plain", offset=0)  # plain writes are not reported
    got = list(itertools.islice(b.notifications(timeout=2.0), len(expected)))
    assert [n.imm for n in got] == expected
    assert {n.nic for n in got} == {0}
    assert b.get_notification(timeout=0.05) is None
    assert b.notifications_dropped == 0


def test_completions_carry_request_id_and_status(pair):
    a, b = pair
    ids = [a.next_request_id() for _ in range(50)]
    for i, rid in enumerate(ids):
        b.send_completion("a", rid, i)
    got = [a.get_notification(timeout=2.0) for _ in ids]
    assert [(n.request_id, n.status) for n in got] == [(rid, i) for i, rid in enumerate(ids)]
    assert all(isinstance(n, tavrin.Completed) for n in got)


def test_nodes_keep_their_own_notifications():
    nodes = [tavrin.Node(dev) for dev in ("mlx5_0", "mlx5_1", "mlx5_0", "mlx5_1")]
    try:
        w1, r1, w2, r2 = nodes
        connect(w1, r1)
        connect(w2, r2)
        for n in nodes:
            n.start_event_loops()
        t1, t2 = r1.allocate_buffer(64), r2.allocate_buffer(64)
        for _ in range(20):
            w1.write(t1.descriptor, b"one", notify=True)
        for _ in range(5):
            w2.write(t2.descriptor, b"two", notify=True)
        assert [n.imm for n in r1.notifications(timeout=0.5)] == [t1.descriptor.immediate] * 20
        assert [n.imm for n in r2.notifications(timeout=0.5)] == [t2.descriptor.immediate] * 5
        assert w1.get_notification(0) is None and w2.get_notification(0) is None
    finally:
        for n in nodes:
            n.close()


def test_a_slow_consumer_loses_nothing(pair):
    a, b = pair
    target = b.allocate_buffer(64)
    done = threading.Event()

    def writer():
        for _ in range(1000):
            a.write(target.descriptor, b"x", notify=True)
        done.set()

    thread = threading.Thread(target=writer)
    thread.start()
    time.sleep(0.3)  # nobody reads while the writer runs
    thread.join()
    assert done.is_set()
    count = sum(1 for _ in b.notifications(timeout=0.5))
    assert count == 1000 and b.notifications_dropped == 0


def test_blocking_wait_lets_other_threads_run_and_times_out(pair):
    _, b = pair
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.002)

    thread = threading.Thread(target=tick)
    thread.start()
    started = time.monotonic()
    assert b.get_notification(timeout=0.4) is None
    elapsed = time.monotonic() - started
    stop.set()
    thread.join()
    assert 0.38 <= elapsed < 2.0
    assert len(ticks) >= 50


def test_asyncio_receives_writes_made_from_threads(pair):
    a, b = pair
    target = b.allocate_buffer(4096)

    async def main():
        loop = asyncio.get_running_loop()
        writes = loop.run_in_executor(
            None, lambda: [a.write(target.descriptor, b"z", notify=True) for _ in range(100)]
        )
        got = [await b.next_notification(timeout=5.0) for _ in range(100)]
        await writes
        # Several awaiters at once share the node's reader.
        pending = [asyncio.ensure_future(b.next_notification(timeout=5.0)) for _ in range(3)]
        await asyncio.sleep(0.05)
        for rid in (11, 12, 13):
            a.send_completion("b", rid, 0)
        more = await asyncio.gather(*pending)
        # The builtin TimeoutError (asyncio's is the same class), with a text.
        with pytest.raises(TimeoutError, match=r"^no notification came within 0\.1 s$"):
            await b.next_notification(timeout=0.1)
        return got, more

    got, more = asyncio.run(main())
    assert [n.imm for n in got] == [target.descriptor.immediate] * 100
    assert sorted(n.request_id for n in more) == [11, 12, 13]


def test_asyncio_loop_is_not_blocked_while_waiting(pair):
    a, b = pair
    target = b.allocate_buffer(64)

    async def main():
        beats = 0

        async def heartbeat():
            nonlocal beats
            while True:
                beats += 1
                await asyncio.sleep(0.01)

        hb = asyncio.ensure_future(heartbeat())
        loop = asyncio.get_running_loop()
        loop.call_later(0.3, lambda: threading.Thread(target=a.write, args=(target.descriptor, b"!", 0, True)).start())
        note = await b.next_notification(timeout=5.0)
        hb.cancel()
        return note, beats

    note, beats = asyncio.run(main())
    assert note == tavrin.Received(target.descriptor.immediate, 0)
    assert beats >= 10


def test_writer_threads_and_several_receivers():
    """Four Python threads share one writer node and write to two receivers at once; every
    notified write is reported once, to the right receiver, with its target's immediate."""
    a = tavrin.Node("mlx5_0")
    receivers = [tavrin.Node("mlx5_1"), tavrin.Node("mlx5_1")]
    try:
        for i, r in enumerate(receivers):
            a.register_peer(f"r{i}", r.local_nics())
            r.register_peer("a", a.local_nics())
            r.start_event_loops()
        a.start_event_loops()
        targets = [r.allocate_buffer(1 << 16) for r in receivers for _ in range(2)]
        per_thread = 150
        errors = []

        def writer(t):
            try:
                for i in range(per_thread):
                    payload = (t * 1_000_000 + i).to_bytes(8, "little")
                    a.write(targets[t].descriptor, payload, offset=(i % 8192) * 8, notify=True)
            except Exception as exc:  # reported below
                errors.append(exc)

        threads = [threading.Thread(target=writer, args=(t,)) for t in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        assert not errors
        for k, r in enumerate(receivers):
            got = collections.Counter(n.imm for n in itertools.islice(r.notifications(timeout=2.0), 2 * per_thread))
            mine = {targets[2 * k].descriptor.immediate, targets[2 * k + 1].descriptor.immediate}
            assert got == collections.Counter({imm: per_thread for imm in mine})
            assert r.get_notification(0.05) is None
        last = targets[3].numpy(np.uint64)
        assert int(last[per_thread - 1]) == 3 * 1_000_000 + per_thread - 1
        del last
    finally:
        for n in [a, *receivers]:
            n.close()


def test_a_cancelled_awaiter_gives_its_notification_back(pair):
    a, b = pair
    target = b.allocate_buffer(64)

    async def main():
        task = asyncio.ensure_future(b.next_notification(timeout=5.0))
        await asyncio.sleep(0)  # the task now waits on the queue
        a.write(target.descriptor, b"1", notify=True)
        deadline = time.monotonic() + 5.0
        while b._queue.pending == 0 and time.monotonic() < deadline:
            time.sleep(0.001)
        b._on_readable()  # the loop hands the event to the waiting task ...
        task.cancel()  # ... which is cancelled before it resumes
        (outcome,) = await asyncio.gather(task, return_exceptions=True)
        return outcome

    outcome = asyncio.run(main())
    # Either the task still returns it (asyncio.wait_for of some versions) or it is given
    # back to the queue; never lost, never twice.
    got = [] if isinstance(outcome, asyncio.CancelledError) else [outcome]
    got.extend(b.notifications(timeout=0))
    assert got == [tavrin.Received(target.descriptor.immediate, 0)]


def test_huge_and_bad_timeouts(pair):
    _, b = pair
    with pytest.raises(ValueError):
        b.get_notification(-1.0)
    with pytest.raises(ValueError):
        b.get_notification(float("nan"))
    with pytest.raises(TypeError):
        b.get_notification("1")  # type: ignore[arg-type]
    result = []
    thread = threading.Thread(target=lambda: result.append(b.get_notification(1e300)))
    thread.start()
    time.sleep(0.1)
    assert thread.is_alive()  # waits (for ever), no overflow into the past
    pair[0].send_completion("b", 5, 0)
    thread.join(5.0)
    assert result == [tavrin.Completed(5, 0, 0)]


def test_waiting_without_event_loops_says_why():
    a, b = tavrin.Node(WRITER_DEVICE), tavrin.Node(RECEIVER_DEVICE)
    try:
        connect(a, b)
        why = r"event loops of this node are not running \(call start_event_loops\(\) first\)"
        # Before the loops ever ran, every way of asking says so instead of waiting in vain.
        with pytest.raises(RuntimeError, match=why):
            b.get_notification(timeout=5.0)
        with pytest.raises(RuntimeError, match=why):
            next(b.notifications(timeout=5.0))
        with pytest.raises(RuntimeError, match=why):
            asyncio.run(b.next_notification(timeout=5.0))
        # Notifications queued while they ran are still served after they stop; then it says so.
        a.start_event_loops()
        b.start_event_loops()
        target = b.allocate_buffer(64)
        a.write(target.descriptor, b"x", notify=True)
        first = b.get_notification(timeout=10.0)
        assert first == tavrin.Received(target.descriptor.immediate, 0)
        a.write(target.descriptor, b"y", notify=True)
        deadline = time.monotonic() + 10.0
        while b.stats(0).recv_completions < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        b.stop_event_loops()
        assert b.get_notification(timeout=0) == tavrin.Received(target.descriptor.immediate, 0)
        with pytest.raises(RuntimeError, match=why):
            b.get_notification(timeout=5.0)
    finally:
        a.close()
        b.close()


def test_sleeping_loops_report_every_write_and_notice():
    a = tavrin.Node(WRITER_DEVICE, loop_idle="block")
    b = tavrin.Node(RECEIVER_DEVICE, loop_idle="block")
    try:
        assert (a.loop_idle, b.loop_idle) == ("block", "block")
        connect(a, b)
        a.start_event_loops()
        b.start_event_loops()
        with pytest.raises(RuntimeError):
            b.set_loop_idle("spin")
        target = b.allocate_buffer(64)
        for i in range(20):
            # Longer than the quiet time: each write finds the receiver's loop asleep.
            time.sleep(0.003)
            a.write(target.descriptor, b"x", notify=True)
            got = b.get_notification(timeout=5.0)
            assert got is not None and got.imm == target.descriptor.immediate, f"write {i}"
            b.send_completion("a", i, 0)
            done = a.get_notification(timeout=5.0)
            assert done is not None and done.request_id == i, f"notice {i}"
    finally:
        a.close()
        b.close()


@pytest.mark.parametrize("mode, error", [("sleep", ValueError), (1, TypeError)])
def test_an_unknown_idle_mode_is_refused(mode, error):
    with pytest.raises(error):
        tavrin.Node(WRITER_DEVICE, loop_idle=mode)
