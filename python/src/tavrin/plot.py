"""Pictures of tavrin-perf sweeps: bandwidth and write rate against size, and latency percentiles.

    python -m tavrin.plot results.json -o sweep.png

``results.json`` holds what ``tavrin-perf ... --json`` printed: one object per line and size.
The client's lines are drawn (the server's when there are none); lines that differ in what they
measured (threads, chunks, batch, notified or plain, peers) are separate series. Needs matplotlib
(Debian: python3-matplotlib).
"""
from __future__ import annotations

import argparse
import json
import sys
from typing import Any, Dict, List, Optional, Sequence, Tuple

# The newest tavrin-perf JSON this reader knows; 1 is the format without "format_version".
FORMAT_VERSION = 2

# (field, label) of the latency percentiles drawn, from the client's round trips.
LATENCIES = (("lat_p50_us", "p50"), ("lat_p99_us", "p99"), ("lat_p999_us", "p99.9"))


class ResultsError(Exception):
    """The results cannot be read or hold nothing to draw."""


def _integer(line: Dict[str, Any], key: str, where: str) -> int:
    # Format 2 writes 64-bit values as decimal strings, format 1 as numbers.
    value = line.get(key)
    if isinstance(value, str) and value.isdigit():
        return int(value)
    if isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 0 and value == int(value):
        return int(value)
    raise ResultsError(f"{where}: {key} is {value!r}, not a count")


def _number(line: Dict[str, Any], key: str, where: str) -> Optional[float]:
    value = line.get(key)
    if value is None:
        return None
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    raise ResultsError(f"{where}: {key} is {value!r}, not a number")


def read_results(path: str) -> List[Dict[str, Any]]:
    """The result lines of a tavrin-perf --json output, checked; lines without a size (a
    failure's report) are left out."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as exc:
        raise ResultsError(f"{path}: {exc.strerror}") from None
    lines = []
    for number, raw in enumerate(text.splitlines(), 1):
        if not raw.strip():
            continue
        where = f"{path}:{number}"
        try:
            line = json.loads(raw)
        except json.JSONDecodeError as exc:
            raise ResultsError(f"{where}: not JSON ({exc.msg})") from None
        if not isinstance(line, dict):
            raise ResultsError(f"{where}: not a JSON object")
        version = line.get("format_version", 1)
        if not isinstance(version, int) or isinstance(version, bool) or not 1 <= version <= FORMAT_VERSION:
            raise ResultsError(f"{where}: format_version {version!r}; this reader knows 1 to {FORMAT_VERSION}")
        if "size" not in line:
            continue
        line = dict(line)
        line["size"] = _integer(line, "size", where)
        for key in ("threads", "chunks", "peers"):
            line[key] = _integer(line, key, where)
        # Lines made before --batch existed carry no batch: one write per call.
        line["batch"] = _integer(line, "batch", where) if "batch" in line else 0
        for key in ["gbps", "write_rate"] + [k for k, _ in LATENCIES]:
            line[key] = _number(line, key, where)
        lines.append(line)
    if not lines:
        raise ResultsError(f"{path}: no result lines (tavrin-perf ... --json writes them)")
    return lines


def series(lines: Sequence[Dict[str, Any]]) -> Dict[str, List[Dict[str, Any]]]:
    """The lines to draw, by series label, each series sorted by size."""
    role = "client" if any(l.get("role") == "client" for l in lines) else lines[0].get("role")
    out: Dict[str, List[Dict[str, Any]]] = {}
    for line in lines:
        if line.get("role") != role:
            continue
        label = "{}, {} thread{}{}{}{}".format(
            "notified" if line.get("notify") else "plain",
            line["threads"],
            "" if line["threads"] == 1 else "s",
            f", {line['chunks']} chunks" if line["chunks"] > 1 else "",
            f", batches of {line['batch']}" if line["batch"] > 0 else "",
            f", {line['peers']} peers" if line["peers"] > 1 else "")
        out.setdefault(label, []).append(line)
    for points in out.values():
        points.sort(key=lambda l: l["size"])
    return out


def _points(points: Sequence[Dict[str, Any]], key: str, scale: float = 1.0) -> Tuple[List[int], List[float]]:
    xs, ys = [], []
    for p in points:
        if p[key] is not None and p[key] > 0:
            xs.append(p["size"])
            ys.append(p[key] * scale)
    return xs, ys


def figure(lines: Sequence[Dict[str, Any]], title: Optional[str] = None) -> Any:
    """A matplotlib Figure of the result lines: bandwidth (GB/s), write rate (million writes
    per second) and latency percentiles (µs) against the size of a write, on log axes."""
    from matplotlib.figure import Figure

    drawn = series(lines)
    fig = Figure(figsize=(15, 4.8), layout="constrained")
    bandwidth, rate, latency = fig.subplots(1, 3)
    for label, points in drawn.items():
        bandwidth.plot(*_points(points, "gbps"), marker="o", markersize=3, label=label)
        rate.plot(*_points(points, "write_rate", 1e-6), marker="o", markersize=3, label=label)
        for key, name in LATENCIES:
            xs, ys = _points(points, key)
            if xs:
                latency.plot(xs, ys, marker="o", markersize=3, label=f"{name}, {label}")
    for axes, what, unit in ((bandwidth, "bandwidth", "GB/s"), (rate, "write rate", "million writes/s"),
                             (latency, "latency (client)", "µs")):
        axes.set_xscale("log", base=2)
        axes.set_yscale("log")
        axes.set_title(what)
        axes.set_xlabel("bytes per write")
        axes.set_ylabel(unit)
        axes.grid(True, which="major", alpha=0.4)
        if axes.lines:
            axes.legend(fontsize="small")
    if title:
        fig.suptitle(title)
    return fig


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tavrin.plot", description=__doc__.split("\n\n")[0])
    parser.add_argument("results", help="the output of tavrin-perf --json")
    parser.add_argument("-o", "--output", default="sweep.png", help="picture to write (default sweep.png); "
                        "its suffix picks the format (png, svg, pdf)")
    parser.add_argument("--title", help="a title above the panels")
    args = parser.parse_args(argv)
    try:
        lines = read_results(args.results)
    except ResultsError as exc:
        print(f"tavrin.plot: {exc}", file=sys.stderr)
        return 1
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("tavrin.plot: needs matplotlib (Debian: apt install python3-matplotlib)", file=sys.stderr)
        return 1
    try:
        figure(lines, args.title).savefig(args.output, dpi=100)
    except (OSError, ValueError) as exc:
        print(f"tavrin.plot: cannot write {args.output}: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
