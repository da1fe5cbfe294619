"""Cost of the engine around a Python model's methods (not a test; run by hand).

    python benchmarks/python_models.py [--increments 300] [--rounds 9]

A Python model spends its time inside its own methods and in the engine: the crossings into
the methods (looking each one up, handing the arrays over, reading the results) and the
engine's own arithmetic. For each model and path this prints the engine's total time (the
wall time of the ``solve`` calls) over the time spent inside the model's methods, the
calls per increment, and the engine's cost per call outside the methods
((total - inside) / calls). The goal is a ratio of at most 1.25.

Each round runs every configuration twice, one after another: once plain, for the total
time, and once with the methods timed (``element_tests.count_calls`` with a clock), for the
time inside them; the figures are medians over the rounds with their spread (lowest to
highest), so that the shared machine's drift enters every configuration alike.

Models: the ready Modified Cam Clay (demo parameters) on the undrained and a drained-like
strain path to 15 % axial strain (as benchmarks/compiled.py), and the ready von Mises with
hardening on a shear path.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

from soilstep import element_tests, models
from soilstep.cli import DEMO_P0, DEMO_PARAMETERS

PATHS = {"undrained": np.array([1.0, -0.5, -0.5, 0.0, 0.0, 0.0]),
         "drained-like": np.array([1.0, -0.3, -0.3, 0.0, 0.0, 0.0])}


def mcc():
    return models.ModifiedCamClay(**DEMO_PARAMETERS)


def von_mises():
    return models.VonMises(K=1e4, G=5e3, q_y=100.0, H=500.0)


CONFIGURATIONS = {
    "Modified Cam Clay, undrained": (mcc, DEMO_P0, PATHS["undrained"], 0.15),
    "Modified Cam Clay, drained-like": (mcc, DEMO_P0, PATHS["drained-like"], 0.15),
    "von Mises, hardening": (von_mises, 100.0, PATHS["undrained"], 0.05),
}


def run(make, p0, path, strain, n, timed):
    """(seconds in the solves, seconds inside the methods or None, calls)."""
    model = make()
    model.set_sigma_prime_tilde([p0] * 3 + [0.0] * 3)
    increment = strain / n * path
    clock = time.perf_counter
    wall = 0.0
    with element_tests.count_calls(model, clock=clock if timed else None) as counts:
        for _ in range(n):
            model.set_Delta_epsilon_tilde(increment)
            start = clock()
            model.solve()
            wall += clock() - start
    calls = sum(v for k, v in counts.items() if k != "time")
    return wall, counts["time"] if timed else None, calls


def spread(values, scale=1.0, digits=2):
    values = np.sort(np.asarray(values)) * scale
    return f"{np.median(values):.{digits}f} ({values[0]:.{digits}f}-{values[-1]:.{digits}f})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--increments", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    n = args.increments
    walls = {name: [] for name in CONFIGURATIONS}
    insides = {name: [] for name in CONFIGURATIONS}
    calls = {}
    for name, (make, p0, path, strain) in CONFIGURATIONS.items():
        run(make, p0, path, strain, n, True)  # first runs load and warm everything
    for _ in range(args.rounds):
        for name, (make, p0, path, strain) in CONFIGURATIONS.items():
            wall, _, calls[name] = run(make, p0, path, strain, n, False)
            walls[name].append(wall)
            _, inside, _ = run(make, p0, path, strain, n, True)
            insides[name].append(inside)
    print(f"Python models, {n} increments per path, {args.rounds} rounds; medians (spread)")
    print(f"{'model, path':<32} {'total/inside':>20} {'calls/incr':>11} "
          f"{'engine us/call':>22} {'total ms':>22}")
    for name in CONFIGURATIONS:
        wall, inside = np.array(walls[name]), np.array(insides[name])
        # Each round's plain run over the timed run's time inside the methods.
        ratio = wall / inside
        per_call = (wall - inside) / calls[name]
        print(f"{name:<32} {spread(ratio):>20} {calls[name] / n:>11.1f} "
              f"{spread(per_call, 1e6):>22} {spread(wall, 1e3, 1):>22}")
    print(f"Goal: total/inside at most 1.25. (load average {os.getloadavg()[0]:.1f} on "
          f"{os.cpu_count()} processors at the end)")


if __name__ == "__main__":
    main()
