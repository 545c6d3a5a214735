"""Finding and declaring libtavrin.so.0 through ctypes.

ctypes releases the interpreter lock around every foreign call, so blocking calls (writes,
streams, completion notices, shutdown) never hold it.
"""
from __future__ import annotations

import ctypes
import functools
import os
from pathlib import Path
from typing import Dict, List, Optional

SONAME = "libtavrin.so.0"
# The release that brought in the newest function declared below.
_NEEDS = "0.2"


class NicKeyC(ctypes.Structure):
    _fields_ = [
        ("gid", ctypes.c_uint8 * 16),
        ("rkey", ctypes.c_uint32),
        ("dctn", ctypes.c_uint32),
        ("lid", ctypes.c_uint16),
        ("reserved", ctypes.c_uint8 * 2),
    ]


class BufferDescC(ctypes.Structure):
    _fields_ = [
        ("id", ctypes.c_uint64),
        ("addr", ctypes.c_uint64),
        ("len", ctypes.c_uint64),
        ("nic_count", ctypes.c_uint32),
        ("keys", NicKeyC * 8),
        ("reserved", ctypes.c_uint8 * 4),
    ]


class PeerNicC(ctypes.Structure):
    _fields_ = [
        ("gid", ctypes.c_uint8 * 16),
        ("dctn", ctypes.c_uint32),
        ("lid", ctypes.c_uint16),
        ("reserved", ctypes.c_uint8 * 2),
    ]


_u8, _u16, _u32, _u64 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_uint64


class ConfigC(ctypes.Structure):
    _fields_ = [
        ("dci_count", _u64),
        ("cq_depth", _u32),
        ("reserved0", _u8 * 4),
        ("dc_access_key", _u64),
        ("dci_timeout", _u8),
        ("dci_retry_count", _u8),
        ("dci_max_rd_atomic", _u8),
        ("service_level", _u8),
        ("hop_limit", _u8),
        ("reserved1", _u8 * 3),
        ("dci_send_queue_depth", _u32),
        ("recv_slot_count", _u32),
        ("recv_buf_size", _u64),
        ("dct_min_rnr_timer", _u8),
        ("reserved2", _u8 * 3),
        ("initial_peer_credits", _u32),
        ("credit_grant_batch", _u32),
        ("credit_timeout_ms", _u32),
        ("completion_timeout_ms", _u32),
        ("max_write_retries", _u32),
        ("inflight_bytes_max", _u32),
        ("traffic_class", _u8),
        ("reserved3", _u8 * 3),
        ("inflight_bytes_initial", _u32),
        ("inflight_bytes_min", _u32),
    ]


STATS_FIELDS = (
    "writes_posted",
    "writes_completed",
    "flow_stalls",
    "writes_in_flight",
    "peer_msgs_sent",
    "recv_completions",
    "recv_errors",
    "recv_reposts",
    "lkey_registrations",
    "grants_sent",
    "grants_received",
    "flow_waits",
    "grant_failures",
)


class StatsC(ctypes.Structure):
    _fields_ = [(name, _u64) for name in STATS_FIELDS]


class WriteOpC(ctypes.Structure):
    _fields_ = [
        ("target", ctypes.c_void_p),
        ("src", ctypes.c_void_p),
        ("len", _u64),
        ("remote_offset", _u64),
        ("reserved", _u8 * 32),
    ]


assert ctypes.sizeof(BufferDescC) == 256
assert ctypes.sizeof(PeerNicC) == 24
assert ctypes.sizeof(ConfigC) == 88
assert ctypes.sizeof(StatsC) == 104
assert ctypes.sizeof(WriteOpC) == 64

_vp, _sz, _i32, _i64, _cp = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int32, ctypes.c_int64, ctypes.c_char_p
_desc_p = ctypes.POINTER(BufferDescC)

# name: (restype, argtypes)
_PROTOTYPES = {
    "tavrin_init": (_vp, [ctypes.POINTER(_cp), _sz, ctypes.POINTER(ConfigC)]),
    "tavrin_shutdown": (None, [_vp]),
    "tavrin_nic_count": (_u32, [_vp]),
    "tavrin_nic_lid": (_u16, [_vp, _u32]),
    "tavrin_nic_dctn": (_u32, [_vp, _u32]),
    "tavrin_nic_numa_node": (_i32, [_vp, _sz]),
    "tavrin_nic_stats": (_i32, [_vp, _u32, ctypes.POINTER(StatsC)]),
    "tavrin_next_request_id": (_u64, [_vp]),
    "tavrin_allocate_buffer": (_desc_p, [_vp, _sz]),
    "tavrin_register_buffer": (_desc_p, [_vp, _vp, _sz]),
    "tavrin_free_buffer": (None, [_vp, _desc_p]),
    "tavrin_free_buffer_by_id": (None, [_vp, _u64]),
    "tavrin_init_buffer_pool": (_i32, [_vp, _sz, _sz]),
    "tavrin_create_send_pool": (_vp, [_vp, _sz, _sz]),
    "tavrin_destroy_send_pool": (None, [_vp]),
    "tavrin_pool_get": (_vp, [_vp]),
    "tavrin_pool_put": (None, [_vp, _vp]),
    "tavrin_register_send_region": (_i64, [_vp, _vp, _sz]),
    "tavrin_register_send_region_on_nic": (_i64, [_vp, _vp, _sz, _sz]),
    "tavrin_register_peer": (None, [_vp, _cp, ctypes.POINTER(PeerNicC), _sz]),
    "tavrin_write_one": (_i32, [_vp, _desc_p, _vp, _sz, _u64, ctypes.c_int]),
    "tavrin_write_one_on_nic": (_i32, [_vp, _sz, _desc_p, _vp, _sz, _u64, ctypes.c_int]),
    "tavrin_write_begin": (_vp, [_vp, _cp, _desc_p]),
    "tavrin_write_chunk": (_i32, [_vp, _vp, _vp, _sz, _u64, ctypes.c_int]),
    "tavrin_write_end": (None, [_vp]),
    "tavrin_write_batch": (_i32, [_vp, ctypes.POINTER(WriteOpC), _sz, ctypes.c_int, ctypes.POINTER(_u32)]),
    "tavrin_send_completion": (_i32, [_vp, _cp, _u64, _u32]),
    "tavrin_set_receive_callback": (None, [_vp, _vp]),
    "tavrin_set_completion_callback": (None, [_vp, _vp]),
    "tavrin_start_event_loops": (None, [_vp]),
    "tavrin_stop_event_loops": (None, [_vp]),
    "tavrin_last_error": (_sz, [ctypes.c_char_p, _sz]),
    "tavrin_last_error_code": (_u32, []),
    "tavrin_default_config": (_i32, [ctypes.POINTER(ConfigC)]),
    "tavrin_version": (_cp, [ctypes.POINTER(_u32), ctypes.POINTER(_u32), ctypes.POINTER(_u32)]),
    "tavrin_set_loop_idle": (_i32, [_vp, _u32]),
}


def candidates() -> List[str]:
    """Where the library is looked for, in order: $TAVRIN_LIBRARY, the copy installed with the
    package, a build tree (build/lib/libtavrin.so.0) above the package or the working
    directory, then the dynamic linker's own search by soname."""
    found: List[str] = []
    env = os.environ.get("TAVRIN_LIBRARY")
    if env:
        found.append(env)
    here = Path(__file__).resolve().parent
    found.append(str(here / "lib" / SONAME))
    for start in (here, Path.cwd()):
        for parent in (start, *start.parents):
            for tree in (parent / "build" / "lib", parent / "lib"):
                if (tree / SONAME).is_file() and (tree.parent / "CMakeCache.txt").is_file():
                    found.append(str(tree / SONAME))
    found.append(SONAME)
    return found


def _preload_verbs() -> None:
    # The library opens libibverbs.so.1 and libmlx5.so.1 by soname when it loads; when they are
    # already loaded (from $TAVRIN_VERBS_DIR, e.g. the software fabric) those are the ones used,
    # which spares setting LD_LIBRARY_PATH before the interpreter starts.
    directory = os.environ.get("TAVRIN_VERBS_DIR")
    if not directory:
        return
    for name in ("libibverbs.so.1", "libmlx5.so.1"):
        path = os.path.join(directory, name)
        try:
            ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
        except OSError as exc:
            raise ImportError(f"TAVRIN_VERBS_DIR={directory!r}: cannot load {path}: {exc}") from exc


_lib: Optional[ctypes.CDLL] = None
_lib_path: Optional[str] = None


def load() -> ctypes.CDLL:
    """The loaded library with every prototype declared (loaded on first use)."""
    global _lib, _lib_path
    if _lib is not None:
        return _lib
    _preload_verbs()
    errors = []
    paths = candidates()
    if os.environ.get("TAVRIN_LIBRARY"):
        paths = paths[:1]  # named explicitly: that one or an error
    for path in paths:
        if path != SONAME and path != os.environ.get("TAVRIN_LIBRARY") and not os.path.isfile(path):
            continue
        try:
            lib = ctypes.CDLL(path)
        except OSError as exc:
            errors.append(f"{path}: {exc}")
            continue
        try:
            for name, (restype, argtypes) in _PROTOTYPES.items():
                fn = getattr(lib, name)
                fn.restype = restype
                fn.argtypes = argtypes
        except AttributeError as exc:
            # A library older than this package: it lacks functions the package calls.
            errors.append(f"{path}: {exc} (the package needs libtavrin {_NEEDS} or later)")
            continue
        _lib, _lib_path = lib, path
        return lib
    raise OSError("cannot load " + SONAME + " (set TAVRIN_LIBRARY to its path): " + "; ".join(errors))


def library_path() -> str:
    """Path (or soname) of the loaded library."""
    load()
    assert _lib_path is not None
    return _lib_path


def last_error() -> str:
    """The calling thread's last-error text of the library ('' when none)."""
    lib = load()
    n = lib.tavrin_last_error(None, 0)
    if n == 0:
        return ""
    buf = ctypes.create_string_buffer(n + 1)
    lib.tavrin_last_error(buf, n + 1)
    return buf.value.decode("utf-8", "replace")


def last_error_code() -> int:
    """The kind (a ``tavrin_error_code`` number) of the calling thread's last failure; 0 when none."""
    return int(load().tavrin_last_error_code())


@functools.lru_cache(maxsize=None)
def default_values() -> Dict[str, int]:
    """The fields (reserved bytes left out) of the record the library uses when given no
    configuration."""
    c = ConfigC()
    if load().tavrin_default_config(ctypes.byref(c)) != 0:
        raise RuntimeError("tavrin_default_config refused a record")
    return {name: getattr(c, name) for name, _ in ConfigC._fields_ if not name.startswith("reserved")}


def version() -> str:
    """The loaded library's version, as "major.minor.patch"."""
    text = load().tavrin_version(None, None, None)
    assert text is not None
    return text.decode("ascii")
