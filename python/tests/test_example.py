"""The README's two-process example runs and reports success."""
from __future__ import annotations

import os
import subprocess
import sys

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "two_hosts.py")


def test_two_hosts_example():
    done = subprocess.run([sys.executable, EXAMPLE], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "all writes arrived intact" in done.stdout


def test_readme_example(tmp_path):
    # scripts/python_test names the source tree; from a checkout it is two folders up.
    top = os.environ.get("TAVRIN_SOURCE_TREE") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    with open(os.path.join(top, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    start = text.index("```python\n", text.index("## Python package")) + len("```python\n")
    script = tmp_path / "readme_example.py"
    script.write_text(text[start : text.index("```", start)])
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.strip() == "Completed(request_id=1, status=0, nic=0)"
