"""python -m tavrin.plot: the series it draws are the results it was given."""
from __future__ import annotations

import json
import subprocess
import sys

import pytest

pytest.importorskip("matplotlib", reason="python3-matplotlib is not installed (scripts/packages.txt lists it)")

from tavrin import plot  # noqa: E402


def line(role, size, gbps, write_rate, lat, threads=1, notify=True, chunks=1, version=2, batch=None):
    out = {"role": role, "size": str(size), "chunks": chunks, "threads": threads, "peers": 1, "notify": notify,
           "messages": "1000", "writes": str(1000 * chunks), "bytes": str(1000 * chunks * size), "seconds": 0.5,
           "gbps": gbps, "gbits": gbps * 8, "msg_rate": write_rate / chunks, "write_rate": write_rate,
           "lat_p50_us": lat[0], "lat_p99_us": lat[1], "lat_p999_us": lat[2], "lat_max_us": None if lat[2] is None else lat[2] * 2}
    if batch is not None:
        out["batch"] = batch
    if version is not None:
        out = {"format_version": version, **out}
    return out


# Two client series, the server's lines (left out) and a failure's report (no size), out of
# size order as a file built from several runs can be.
RESULTS = [
    line("client", 4096, 1.5, 366000.0, (9.5, 20.0, 41.0)),
    line("client", 64, 0.05, 781000.0, (5.0, 9.0, 15.0)),
    line("server", 64, 0.049, 780000.0, (None, None, None)),
    line("client", 1048576, 6.25, 5960.0, (170.0, 200.0, 260.0)),
    line("client", 64, 0.2, 3125000.0, (None, None, None), threads=4, notify=False, version=None),
    line("client", 4096, 3.0, 732000.0, (None, None, None), threads=4, notify=False, version=None),
    # Batches are a series of their own; a batch of 0 is one write per call.
    line("client", 64, 0.12, 1875000.0, (30.0, 64.0, 75.0), notify=False, batch=64),
    line("client", 4096, 2.0, 500000.0, (46.0, 80.0, 95.0), notify=False, batch=64),
    line("client", 1048576, 6.3, 6000.0, (171.0, 201.0, 261.0), batch=0),
    {"format_version": 2, "role": "client", "error": "the server went away"},
]


def write_results(tmp_path, lines):
    path = tmp_path / "results.json"
    path.write_text("".join(json.dumps(l) + "\n" for l in lines))
    return path


def assert_drawn(axes, expected):
    """The axes' lines are exactly the expected series: label -> (sizes, values)."""
    drawn = {l.get_label(): (list(l.get_xdata()), list(l.get_ydata())) for l in axes.lines}
    assert sorted(drawn) == sorted(expected)
    for label, (xs, ys) in expected.items():
        assert drawn[label][0] == xs, label
        assert drawn[label][1] == pytest.approx(ys, rel=1e-12), label


def test_the_panels_draw_the_given_series(tmp_path):
    fig = plot.figure(plot.read_results(str(write_results(tmp_path, RESULTS))))
    bandwidth, rate, latency = fig.axes
    assert [a.get_title() for a in fig.axes] == ["bandwidth", "write rate", "latency (client)"]
    for axes in fig.axes:
        assert axes.get_xscale() == "log" and axes.get_yscale() == "log"
    notified, plain, batched = "notified, 1 thread", "plain, 4 threads", "plain, 1 thread, batches of 64"
    assert_drawn(bandwidth, {notified: ([64, 4096, 1048576, 1048576], [0.05, 1.5, 6.25, 6.3]),
                             plain: ([64, 4096], [0.2, 3.0]), batched: ([64, 4096], [0.12, 2.0])})
    assert_drawn(rate, {notified: ([64, 4096, 1048576, 1048576], [0.781, 0.366, 0.00596, 0.006]),
                        plain: ([64, 4096], [3.125, 0.732]), batched: ([64, 4096], [1.875, 0.5])})
    # Plain single writes have no round trips: their series has no percentiles; a plain
    # batch's are the times of its calls.
    assert_drawn(latency, {
        f"p50, {notified}": ([64, 4096, 1048576, 1048576], [5.0, 9.5, 170.0, 171.0]),
        f"p99, {notified}": ([64, 4096, 1048576, 1048576], [9.0, 20.0, 200.0, 201.0]),
        f"p99.9, {notified}": ([64, 4096, 1048576, 1048576], [15.0, 41.0, 260.0, 261.0]),
        f"p50, {batched}": ([64, 4096], [30.0, 46.0]),
        f"p99, {batched}": ([64, 4096], [64.0, 80.0]),
        f"p99.9, {batched}": ([64, 4096], [75.0, 95.0]),
    })


def test_the_command_writes_the_picture(tmp_path):
    out = tmp_path / "sweep.png"
    r = subprocess.run([sys.executable, "-m", "tavrin.plot", str(write_results(tmp_path, RESULTS)), "-o", str(out),
                        "--title", "fabric"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    "content, message",
    [
        ("", "no result lines"),
        (json.dumps({"format_version": 2, "role": "client", "error": "x"}) + "\n", "no result lines"),
        ("{not json\n", "results.json:1: not JSON"),
        ("[1, 2]\n", "results.json:1: not a JSON object"),
        (json.dumps({**line("client", 64, 1.0, 1.0, (1, 2, 3)), "format_version": 3}) + "\n",
         "results.json:1: format_version 3; this reader knows 1 to 2"),
        (json.dumps({**line("client", 64, 1.0, 1.0, (1, 2, 3)), "size": "-64"}) + "\n",
         "results.json:1: size is '-64', not a count"),
        (json.dumps({**line("client", 64, 1.0, 1.0, (1, 2, 3)), "gbps": "fast"}) + "\n",
         "results.json:1: gbps is 'fast', not a number"),
        (json.dumps(line("client", 64, 1.0, 1.0, (1, 2, 3), batch=-1)) + "\n",
         "results.json:1: batch is -1, not a count"),
    ],
    ids=["empty", "failures-only", "not-json", "not-object", "newer-format", "bad-size", "bad-rate", "bad-batch"],
)
def test_unreadable_results_are_refused_with_the_reason(tmp_path, content, message):
    path = tmp_path / "results.json"
    path.write_text(content)
    out = tmp_path / "sweep.png"
    r = subprocess.run([sys.executable, "-m", "tavrin.plot", str(path), "-o", str(out)], capture_output=True, text=True)
    assert r.returncode == 1
    assert message in r.stderr
    assert not out.exists()


def test_a_missing_file_is_named(tmp_path):
    r = subprocess.run([sys.executable, "-m", "tavrin.plot", str(tmp_path / "none.json")], capture_output=True,
                       text=True)
    assert r.returncode == 1
    assert "none.json: No such file or directory" in r.stderr
