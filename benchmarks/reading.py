"""Time and memory of reading large tables: a lab file and a path file of a million rows each.

    python benchmarks/reading.py [--rows 1000000] [--folder DIR]

Writes the two files (once; they are kept in the folder, default a temporary one), then reads
each in fresh processes and prints the file's size, the wall time of the read and the
process's largest resident size, and (from a second, traced run) the peak of the memory Python
and NumPy allocated during the read. The goal is a peak of at most twice the file's size.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

MEASURE = r"""
import json, sys, time, tracemalloc
import numpy
from soilstep import element_tests, lab
kind, path, trace = sys.argv[1], sys.argv[2], sys.argv[3] == "trace"
if trace:
    tracemalloc.start()
start = time.perf_counter()
if kind == "lab":
    data = lab.LabData.from_csv(path)
    rows = data.n_points
else:
    steps = element_tests.read_path(path)
    rows = len(steps)
seconds = time.perf_counter() - start
peak = tracemalloc.get_traced_memory()[1] if trace else 0
# The high-water mark of this process's own memory (ru_maxrss would count the parent's too).
with open("/proc/self/status") as status:
    rss = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM"))
print(json.dumps({"rows": rows, "seconds": seconds, "peak": peak, "rss": rss}))
"""


def write_lab(path: str, rows: int) -> None:
    rng = np.random.default_rng(1)
    eps = np.linspace(0.0, 15.0, rows)
    table = np.column_stack([eps, 100 + 50 * np.tanh(eps) + rng.normal(0, 1, rows),
                             200 + rng.normal(0, 1, rows), 0.3 * eps, 0.788 - 0.01 * eps])
    with open(path, "w") as out:
        out.write("# a synthetic drained test\n# strain: %\neps_a,q,p_prime,eps_v,e\n")
        np.savetxt(out, table, fmt="%.7g", delimiter=",")


def write_path(path: str, rows: int) -> None:
    time = np.arange(1, rows + 1, dtype=float)
    eps = 1e-7 * time
    table = np.column_stack([time, eps, np.full(rows, 100.0), np.full(rows, 100.0),
                             0.1 * eps, np.ones(rows)])
    with open(path, "w") as out:
        out.write("# a synthetic strain path\ntime,eps_11,sigma_22,sigma_33,eps_12,increments\n")
        np.savetxt(out, table, fmt=["%.7g", "%.7g", "%g", "%g", "%.7g", "%d"], delimiter=",")


def measure(kind: str, path: str) -> dict[str, float]:
    """Time and largest resident size of a plain run; peak traced memory of a second run
    (tracing slows the reading down several times)."""
    runs = []
    for trace in ("plain", "trace"):
        done = subprocess.run([sys.executable, "-c", MEASURE, kind, path, trace], check=True,
                              capture_output=True, text=True)
        runs.append(json.loads(done.stdout))
    return {**runs[0], "peak": runs[1]["peak"]}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--folder", default=None)
    args = parser.parse_args()
    folder = args.folder or tempfile.mkdtemp(prefix="soilstep-reading-")
    os.makedirs(folder, exist_ok=True)
    files = {"lab": os.path.join(folder, f"lab-{args.rows}.csv"),
             "path": os.path.join(folder, f"path-{args.rows}.csv")}
    for kind, path in files.items():
        if not os.path.exists(path):
            (write_lab if kind == "lab" else write_path)(path, args.rows)
    print(f"{'file':<6} {'rows':>9} {'size MB':>8} {'time s':>7} {'peak MB':>8} "
          f"{'peak/size':>9} {'max RSS MB':>10}")
    for kind, path in files.items():
        size = os.path.getsize(path)
        m = measure(kind, path)
        print(f"{kind:<6} {m['rows']:>9} {size / 1e6:>8.1f} {m['seconds']:>7.2f} "
              f"{m['peak'] / 1e6:>8.1f} {m['peak'] / size:>9.2f} {m['rss'] / 1e6:>10.1f}")


if __name__ == "__main__":
    main()
