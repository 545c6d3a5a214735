"""How the package finds the library and the verbs libraries (in fresh interpreters)."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import tavrin

PROBE = "import tavrin; n = tavrin.Node('mlx5_0'); print(tavrin.library_path(), n.nic_count); n.close()"


def run(env_changes):
    env = dict(os.environ)
    for key, value in env_changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True, text=True, timeout=60)


def fabric_dir() -> str:
    # The tests run with the fabric's directory on the search path.
    for entry in os.environ.get("LD_LIBRARY_PATH", "").split(":"):
        if entry and (Path(entry) / "libibverbs.so.1").is_file():
            return entry
    raise AssertionError("run the tests with LD_LIBRARY_PATH naming the software fabric")


def test_named_library_is_used_or_refused():
    lib = str(Path(tavrin.library_path()).resolve())
    ok = run({"TAVRIN_LIBRARY": lib})
    assert ok.returncode == 0, ok.stderr
    assert ok.stdout.split() == [lib, "1"]
    bad = run({"TAVRIN_LIBRARY": "/nonexistent/libtavrin.so.0"})
    assert bad.returncode != 0 and "/nonexistent/libtavrin.so.0" in bad.stderr


def test_without_configuration_the_installed_copy_comes_first():
    found = run({"TAVRIN_LIBRARY": None})
    assert found.returncode == 0, found.stderr
    bundled = Path(tavrin.__file__).parent / "lib" / "libtavrin.so.0"
    if bundled.is_file():
        assert found.stdout.split()[0] == str(bundled)
    else:
        assert found.stdout.split()[0].endswith("/lib/libtavrin.so.0")


def test_build_trees_are_searched_above_the_working_directory(tmp_path, monkeypatch):
    from tavrin import _library

    tree = tmp_path / "checkout" / "build"
    (tree / "lib").mkdir(parents=True)
    (tree / "CMakeCache.txt").write_text("")
    (tree / "lib" / "libtavrin.so.0").write_bytes(b"")
    decoy = tmp_path / "checkout" / "sub" / "lib"  # no CMakeCache.txt: not a build tree
    decoy.mkdir(parents=True)
    (decoy / "libtavrin.so.0").write_bytes(b"")
    monkeypatch.chdir(tmp_path / "checkout" / "sub")
    monkeypatch.delenv("TAVRIN_LIBRARY", raising=False)
    found = _library.candidates()
    assert str(tree / "lib" / "libtavrin.so.0") in found
    assert str(decoy / "libtavrin.so.0") not in found
    assert found.index(str(Path(_library.__file__).resolve().parent / "lib" / "libtavrin.so.0")) < found.index(
        str(tree / "lib" / "libtavrin.so.0")
    )
    assert found[-1] == "libtavrin.so.0"


def test_verbs_directory_stands_in_for_the_library_path():
    # Without the fabric on the search path the NIC cannot open; naming its directory suffices.
    without = run({"LD_LIBRARY_PATH": None, "TAVRIN_VERBS_DIR": None})
    assert without.returncode != 0 and "tavrin_init failed: " in without.stderr
    named = run({"LD_LIBRARY_PATH": None, "TAVRIN_VERBS_DIR": fabric_dir()})
    assert named.returncode == 0, named.stderr


def test_installed_metadata_names_the_licence():
    from importlib import metadata

    meta = metadata.metadata("tavrin")
    assert meta["License"] == "Apache-2.0"
    assert "License :: OSI Approved :: Apache Software License" in meta.get_all("Classifier")
