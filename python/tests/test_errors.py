"""Errors carry the library's text and kind; bad arguments never reach the library; blocking
calls let other Python threads run."""
from __future__ import annotations

import threading
import time

import pytest

import tavrin
from conftest import connect


def test_failed_init_carries_the_library_text():
    with pytest.raises(tavrin.DeviceError) as info:
        tavrin.Node(["mlx5_0", "mlx5_9"])
    err = info.value
    assert str(err).startswith("tavrin_init failed: ") and "mlx5_9" in str(err)
    assert err.library_text == str(err) and err.call == "tavrin_init"


def test_pool_errors_carry_the_library_text(pair):
    _, b = pair
    b.buffer_pool(2, 4096)
    with pytest.raises(tavrin.RegistrationError, match=r"^tavrin_init_buffer_pool failed: .*already"):
        b.buffer_pool(2, 4096)
    with pytest.raises(tavrin.PoolError, match=r"^tavrin_allocate_buffer failed: .*8192 > pool buf_size 4096"):
        b.allocate_buffer(8192)
    lent = [b.allocate_buffer(4096) for _ in range(2)]
    with pytest.raises(tavrin.PoolError, match=r"^tavrin_allocate_buffer failed: buffer pool cannot serve"):
        b.allocate_buffer(16)
    lent[0].free()
    assert b.allocate_buffer(16).nbytes == 16


def test_unknown_peer(pair):
    a, _ = pair
    with pytest.raises(tavrin.PeerError, match=r"^tavrin_send_completion failed: peer not found: nobody") as info:
        a.send_completion("nobody", 1, 0)
    assert info.value.code == 6  # TAVRIN_ERROR_PEER_NOT_FOUND


# Every kind of tavrin_error_code in tavrin.h, and the class its failures raise.
KINDS = [
    (1, tavrin.DeviceError),
    (2, tavrin.DeviceError),
    (3, tavrin.TransportError),
    (4, tavrin.DeviceError),
    (5, tavrin.DeviceError),
    (6, tavrin.PeerError),
    (7, tavrin.TransportError),
    (8, tavrin.TransportError),
    (9, tavrin.RegistrationError),
    (10, tavrin.PoolError),
    (11, tavrin.PeerError),
    (12, tavrin.Timeout),
    (13, tavrin.DeviceError),
]


@pytest.mark.parametrize("code, kind", KINDS)
def test_the_kind_decides_the_class_whatever_the_wording(monkeypatch, code, kind):
    from tavrin import _errors, _library

    # A reason worded as no release words it: only the number can sort it.
    monkeypatch.setattr(_library, "last_error", lambda: "tavrin_write_one failed: reworded reason")
    monkeypatch.setattr(_library, "last_error_code", lambda: code)
    err = _errors.failure("tavrin_write_one", "len=8")
    assert type(err) is kind and err.code == code
    assert str(err) == err.library_text == "tavrin_write_one failed: reworded reason"


def test_a_kind_newer_than_the_package_is_a_plain_error(monkeypatch):
    from tavrin import _errors, _library

    monkeypatch.setattr(_library, "last_error", lambda: "tavrin_write_one failed: something new")
    monkeypatch.setattr(_library, "last_error_code", lambda: 1000)
    err = _errors.failure("tavrin_write_one", "len=8")
    assert type(err) is tavrin.Error and err.code == 1000 and err.library_text is not None


def test_credit_timeout_is_a_timeout_and_the_write_releases_the_interpreter():
    a = tavrin.Node("mlx5_0", config=tavrin.Config(initial_peer_credits=1, credit_timeout_ms=600))
    b = tavrin.Node("mlx5_1")
    try:
        connect(a, b)  # b's event loops stay stopped: it grants no credits
        target = b.allocate_buffer(4096)
        a.write(target.descriptor, b"first", notify=True)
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
            with pytest.raises(tavrin.Timeout, match=r"^tavrin_write_one failed: credit wait timeout") as info:
                a.write(target.descriptor, b"second", notify=True)
        finally:
            stop.set()
            ticker.join()
        assert isinstance(info.value, TimeoutError)
        # The other thread kept running during the whole wait.
        during = [t for t in ticks if started + 0.1 < t < started + 0.5]
        assert len(during) >= 20, len(during)
    finally:
        a.close()
        b.close()


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda a, d: a.send_completion("", 1, 0), ValueError),
        (lambda a, d: a.send_completion(b"b", 1, 0), TypeError),
        (lambda a, d: a.send_completion("b", -1, 0), ValueError),
        (lambda a, d: a.send_completion("b", 1, 1 << 32), ValueError),
        (lambda a, d: a.register_peer("", a.local_nics()), ValueError),
        (lambda a, d: a.register_peer("p", []), ValueError),
        (lambda a, d: a.register_peer("p", [b"x" * 24]), TypeError),
        (lambda a, d: a.allocate_buffer(0), ValueError),
        (lambda a, d: a.allocate_buffer(-5), ValueError),
        (lambda a, d: a.allocate_buffer("8"), TypeError),
        (lambda a, d: a.buffer_pool(0, 4096), ValueError),
        (lambda a, d: a.send_pool(4, 0), ValueError),
        (lambda a, d: a.stats(3), ValueError),
        (lambda a, d: a.write(d, b"x", nic=-1), ValueError),
        (lambda a, d: a.stream(None), TypeError),
        (lambda a, d: a.register_send_region(b""), ValueError),
        (lambda a, d: tavrin.Node([]), ValueError),
        (lambda a, d: tavrin.Node(["mlx5_0", 3]), TypeError),
        (lambda a, d: tavrin.Node("mlx5_0", config={"cq_depth": 4}), TypeError),
    ],
)
def test_bad_arguments_raise_before_the_library_is_called(pair, call, error):
    a, b = pair
    target = b.allocate_buffer(64).descriptor
    with pytest.raises(error):
        call(a, target)
    assert a.stats(0).peer_msgs_sent == 0 and a.stats(0).writes_posted == 0


@pytest.mark.parametrize(
    "spoil, status",
    [
        (lambda k: tavrin.NicKey(k.gid, k.rkey ^ 0x100, k.dctn, k.lid), "IBV_WC_REM_ACCESS_ERR"),  # wrong rkey
        (lambda k: tavrin.NicKey(k.gid, k.rkey, 0, k.lid), "IBV_WC_RETRY_EXC_ERR"),  # no such target
    ],
    ids=["rkey", "dctn"],
)
def test_transport_failures_carry_the_completion_status(pair, spoil, status):
    a, b = pair
    target = b.allocate_buffer(64)
    bogus = tavrin.Descriptor(target.id, target.address, target.nbytes, [spoil(k) for k in target.descriptor.keys])
    with pytest.raises(tavrin.TransportError, match=f"^tavrin_write_one failed: transport error: .*{status}"):
        a.write(bogus, b"x" * 8, offset=4)
    a.write(target.descriptor, b"fine", offset=4)  # the node goes on working


def test_a_stale_text_of_another_call_is_not_reused(pair):
    from tavrin import _errors

    a, _ = pair
    with pytest.raises(tavrin.PeerError):
        a.send_completion("nobody", 1, 0)
    # The library leaves its text in place; a later failure of another call that set none is
    # reported by its own name and arguments.
    err = _errors.failure("tavrin_nic_stats", "nic=0")
    assert type(err) is tavrin.Error and err.library_text is None and err.code == 0
    assert str(err) == "tavrin_nic_stats(nic=0) failed"
