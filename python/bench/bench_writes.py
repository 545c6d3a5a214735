"""Python against C on the same nodes, interleaved round by round, medians reported.

  python bench/bench_writes.py [--rounds N]

Runs on the software fabric (LD_LIBRARY_PATH=<build>/softfabric) or real NICs (--writer,
--receiver). Cases: a 64-byte notified write plus waiting for its notification (Python: write,
then get_notification; C: tavrin_write_one, then a condition variable signalled by the receive
callback), and 1 MiB plain writes from a NumPy array (C: tavrin_write_one from the same memory).
The C side is compiled from baseline.c with cc against the library in use."""
from __future__ import annotations

import argparse
import ctypes
import os
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np

import tavrin


def build_baseline(workdir: str) -> ctypes.CDLL:
    lib = Path(tavrin.library_path()).resolve()
    include = None
    for parent in lib.parents:
        if (parent / "include" / "tavrin.h").is_file():
            include = parent / "include"
            break
    if include is None:
        include = Path(os.environ.get("TAVRIN_INCLUDE", "/usr/include"))
    out = os.path.join(workdir, "baseline.so")
    here = Path(__file__).resolve().parent
    subprocess.run(
        ["cc", "-O2", "-shared", "-fPIC", f"-I{include}", str(here / "baseline.c"), "-o", out,
         str(lib), "-lpthread"],
        check=True,
    )
    c = ctypes.CDLL(out)
    vp, sz = ctypes.c_void_p, ctypes.c_size_t
    c.c_notified_round.restype = ctypes.c_int64
    c.c_notified_round.argtypes = [vp, vp, vp, vp, sz, ctypes.c_int]
    c.c_write_round.restype = ctypes.c_int64
    c.c_write_round.argtypes = [vp, vp, vp, sz, ctypes.c_int]
    return c


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--small-iters", type=int, default=2000)
    ap.add_argument("--bulk-iters", type=int, default=100)
    ap.add_argument("--writer", default="mlx5_0")
    ap.add_argument("--receiver", default="mlx5_1")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp, tavrin.Node(args.writer) as a, tavrin.Node(args.receiver) as b:
        c = build_baseline(tmp)
        a.register_peer("b", b.local_nics())
        b.register_peer("a", a.local_nics())
        a.start_event_loops()
        b.start_event_loops()
        small = b.allocate_buffer(4096)
        bulk = b.allocate_buffer(1 << 20)
        payload = b"p" * 64
        array = np.random.default_rng(1).integers(0, 256, 1 << 20, dtype=np.uint8)
        small_desc, bulk_desc = small.descriptor, bulk.descriptor
        small_c = ctypes.byref(small_desc._c)
        bulk_c = ctypes.byref(bulk_desc._c)
        payload_c = ctypes.create_string_buffer(payload, 64)
        lib = a._lib

        def py_small(n: int) -> float:
            t = time.perf_counter_ns()
            for _ in range(n):
                a.write(small_desc, payload, notify=True)
                if b.get_notification(5.0) is None:
                    raise RuntimeError("notification lost")
            return time.perf_counter_ns() - t

        def c_small(n: int) -> float:
            ns = c.c_notified_round(a._h, b._h, small_c, payload_c, 64, n)
            lib.tavrin_set_receive_callback(b._h, b._queue.receive_callback)
            if ns < 0:
                raise RuntimeError("C write failed")
            return ns

        def py_bulk(n: int) -> float:
            t = time.perf_counter_ns()
            for _ in range(n):
                a.write(bulk_desc, array)
            return time.perf_counter_ns() - t

        def c_bulk(n: int) -> float:
            ns = c.c_write_round(a._h, bulk_c, array.ctypes.data, array.nbytes, n)
            if ns < 0:
                raise RuntimeError("C write failed")
            return ns

        # Warm-up: registrations, allocations, caches.
        py_small(200), c_small(200), py_bulk(10), c_bulk(10)
        results = {"small_py": [], "small_c": [], "bulk_py": [], "bulk_c": []}
        for r in range(args.rounds):
            order = [("py", "c"), ("c", "py")][r % 2]
            for side in order:
                fn = {"py": py_small, "c": c_small}[side]
                results[f"small_{side}"].append(fn(args.small_iters) / args.small_iters)
            for side in order:
                fn = {"py": py_bulk, "c": c_bulk}[side]
                results[f"bulk_{side}"].append(fn(args.bulk_iters) / args.bulk_iters)
        while b.get_notification(0) is not None:
            pass

    med = {k: statistics.median(v) for k, v in results.items()}
    print(f"load: {os.getloadavg()}")
    print(f"rounds {args.rounds} (interleaved), medians per operation")
    print(
        f"64 B notified write + notification: Python {med['small_py'] / 1000:.2f} us, "
        f"C {med['small_c'] / 1000:.2f} us, Python/C time {med['small_py'] / med['small_c']:.2f}"
        f" (Python rate {100 * med['small_c'] / med['small_py']:.1f}% of C)"
    )
    gib = (1 << 20) / (1 << 30)
    print(
        f"1 MiB write from a NumPy array: Python {med['bulk_py'] / 1000:.1f} us "
        f"({gib / (med['bulk_py'] / 1e9):.2f} GiB/s), C {med['bulk_c'] / 1000:.1f} us "
        f"({gib / (med['bulk_c'] / 1e9):.2f} GiB/s), Python throughput {100 * med['bulk_c'] / med['bulk_py']:.1f}% of C"
    )


if __name__ == "__main__":
    main()
