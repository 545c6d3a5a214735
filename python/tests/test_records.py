"""Wire forms and immutability of descriptors, peer NICs and configuration."""
from __future__ import annotations

import ctypes
import importlib.metadata
import pickle
import struct

import pytest

import tavrin

GID_A = bytes(range(16))
GID_B = bytes(range(100, 116))


def sample_descriptor() -> tavrin.Descriptor:
    keys = [tavrin.NicKey(GID_A, 0x11223344, 0xABCDEF, 7), tavrin.NicKey(GID_B, 0x55, 0x66, 0)]
    return tavrin.Descriptor(0x1_0000_0005, 0x7F00_1234_5000, 1 << 20, keys)


def test_descriptor_wire_form_has_the_c_layout():
    desc = sample_descriptor()
    raw = bytes(desc)
    assert len(raw) == 256
    assert struct.unpack_from("<QQQI", raw, 0) == (0x1_0000_0005, 0x7F00_1234_5000, 1 << 20, 2)
    # Entry 1 starts at 28 + 28: GID, rkey, dctn, LID.
    assert raw[56:72] == GID_B
    assert struct.unpack_from("<IIH", raw, 72) == (0x55, 0x66, 0)
    assert raw[84:] == bytes(256 - 84)  # unused entries and the tail stay zero
    back = tavrin.Descriptor.from_bytes(raw)
    assert back == desc and hash(back) == hash(desc)
    assert back.keys == desc.keys and back.immediate == 5
    assert pickle.loads(pickle.dumps(desc)) == desc


def test_library_descriptor_bytes_equal_the_block_the_library_returned(pair):
    _, b = pair
    with b.allocate_buffer(8192) as buf:
        block = ctypes.string_at(ctypes.addressof(buf._desc_p.contents), 256)
        assert bytes(buf.descriptor) == block
        assert buf.descriptor.length == 8192 and buf.descriptor.address == buf.address
        assert buf.descriptor.keys[0].gid == b.local_nics()[0].gid


@pytest.mark.parametrize(
    "raw, message",
    [
        (bytes(255), "256 bytes"),
        (bytes(257), "256 bytes"),
        (bytes(256), "0 NIC keys"),  # nic_count 0
        (struct.pack("<QQQI", 1, 2, 3, 9) + bytes(228), "9 NIC keys"),
    ],
)
def test_malformed_descriptor_bytes_are_refused(raw, message):
    with pytest.raises(ValueError, match=message):
        tavrin.Descriptor.from_bytes(raw)


def test_descriptor_from_non_bytes_is_a_type_error():
    with pytest.raises(TypeError):
        tavrin.Descriptor.from_bytes("x" * 256)  # type: ignore[arg-type]


def test_records_are_immutable():
    desc = sample_descriptor()
    with pytest.raises(AttributeError):
        desc.id = 3  # type: ignore[misc]
    with pytest.raises(AttributeError):
        desc._raw = b""  # type: ignore[misc]
    nic = tavrin.PeerNic(GID_A, 5, 1)
    with pytest.raises(AttributeError):
        nic.dctn = 6  # type: ignore[misc]
    with pytest.raises(AttributeError):
        tavrin.Config().cq_depth = 1  # type: ignore[misc]


def test_peer_nic_wire_form():
    nic = tavrin.PeerNic(GID_B, 0x1B86E, 0x1A)
    raw = bytes(nic)
    assert raw == GID_B + struct.pack("<IH", 0x1B86E, 0x1A) + b"\0\0"
    assert tavrin.PeerNic.from_bytes(raw) == nic
    two = tavrin.pack_peer_nics([nic, tavrin.PeerNic(GID_A, 1)])
    assert len(two) == 48 and tavrin.unpack_peer_nics(two)[1].gid == GID_A
    for bad in (raw[:23], raw + b"\0"):
        with pytest.raises(ValueError, match="24 bytes"):
            tavrin.PeerNic.from_bytes(bad)
    with pytest.raises(ValueError, match="multiples of 24"):
        tavrin.unpack_peer_nics(raw + b"\0")


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: tavrin.PeerNic(b"short", 1), ValueError),
        (lambda: tavrin.PeerNic("0" * 16, 1), TypeError),  # type: ignore[arg-type]
        (lambda: tavrin.PeerNic(GID_A, 1 << 32), ValueError),
        (lambda: tavrin.PeerNic(GID_A, 1, lid=-1), ValueError),
        (lambda: tavrin.NicKey(GID_A, 1.5, 2), TypeError),  # type: ignore[arg-type]
        (lambda: tavrin.Descriptor(1, 2, 3, []), ValueError),
        (lambda: tavrin.Descriptor(1, 2, 3, [tavrin.NicKey(GID_A, 1, 2)] * 9), ValueError),
        (lambda: tavrin.Descriptor(-1, 2, 3, [tavrin.NicKey(GID_A, 1, 2)]), ValueError),
        (lambda: tavrin.Config(cq_depth=1 << 32), ValueError),
        (lambda: tavrin.Config(dci_timeout=256), ValueError),
        (lambda: tavrin.Config(hop_limit=True), TypeError),
    ],
)
def test_bad_record_fields(make, error):
    with pytest.raises(error):
        make()


def test_config_reaches_the_library():
    # A receive slot smaller than the control-message header is refused by the library.
    with pytest.raises(tavrin.DeviceError, match="recv_buf_size 8 is smaller"):
        tavrin.Node("mlx5_0", config=tavrin.Config(recv_buf_size=8))
    # More initiators than the device holds are refused by name, before anything is created.
    with pytest.raises(tavrin.DeviceError, match="unsupported configuration: dci_count 1099511627776 exceeds"):
        tavrin.Node("mlx5_0", config=tavrin.Config(dci_count=1 << 40))


def test_config_defaults_are_the_librarys_own():
    from tavrin import _library

    # Byte for byte the record tavrin_default_config writes (its reserved bytes are zero, as
    # those of a record made from a Config are).
    library = _library.ConfigC()
    assert _library.load().tavrin_default_config(ctypes.byref(library)) == 0
    assert bytes(tavrin.Config()._to_c()) == bytes(library)
    # A field given keeps the library's defaults for the others.
    tuned = tavrin.Config(dci_count=16)
    assert tuned.dci_count == 16 and tuned.dc_access_key == tavrin.Config().dc_access_key == library.dc_access_key


def test_version_is_the_loaded_librarys():
    from tavrin import _library

    major, minor, patch = ctypes.c_uint32(), ctypes.c_uint32(), ctypes.c_uint32()
    text = _library.load().tavrin_version(ctypes.byref(major), ctypes.byref(minor), ctypes.byref(patch))
    assert tavrin.__version__ == text.decode() == f"{major.value}.{minor.value}.{patch.value}"
    try:
        packaged = importlib.metadata.version("tavrin")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the package is not installed: no metadata version to compare")
    # The package is released with the library it wraps.
    assert packaged == tavrin.__version__
