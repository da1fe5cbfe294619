"""Speed of compiled models against the Python model and a C++ one (not a test; run by hand).

    SOILSTEP_TESTING=ON python -m pip install '.[test]'
    python benchmarks/compiled.py [--increments 300] [--points 10000] [--rounds 5]

Modified Cam Clay (the demo parameters) on two strain-controlled triaxial paths from an
isotropic state, each 300 increments to 15 % axial strain: undrained (isochoric) and
drained-like (the radial strain is a fixed fraction of the axial one, so the volume falls),
at STOL 1e-4 and 1e-8, with both explicit schemes. For each it prints the increments per
second of the Python ``soilstep.models.ModifiedCamClay``, of ``soilstep.compiled``'s twin and
of the same model written in C++ against the engine (``soilstep._benchmark``, built with
SOILSTEP_TESTING=ON), measured side by side in this run: the three run in turn in each round
(A B C A B C ...), and the ratios are each round's own, reported as medians with their
lowest and highest, so that a machine that slows down during the run moves all three alike.
Then the points per
second of ``soilstep.compiled.solve_points`` for N points on 1 and 2 threads, and the
compile time of the compiled model: cold (empty cache, in a subprocess) and from the cache.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import soilstep
from soilstep import compiled, models
from soilstep.cli import DEMO_P0, DEMO_PARAMETERS

try:
    from soilstep._benchmark import NativeModifiedCamClay
except ImportError:  # built without SOILSTEP_TESTING=ON
    NativeModifiedCamClay = None

PATHS = {"undrained": np.array([1.0, -0.5, -0.5, 0.0, 0.0, 0.0]),
         "drained-like": np.array([1.0, -0.3, -0.3, 0.0, 0.0, 0.0])}
MCC = (DEMO_PARAMETERS["M"], DEMO_PARAMETERS["lambda_"], DEMO_PARAMETERS["kappa"],
       DEMO_PARAMETERS["nu"], DEMO_PARAMETERS["p_c"])


def build(kind, scheme, STOL):
    model = {"python": models.ModifiedCamClay, "compiled": compiled.ModifiedCamClay,
             "C++": NativeModifiedCamClay}[kind](*MCC)
    settings = model.settings
    settings.STOL = STOL
    model.settings = settings
    soilstep.set_scheme(model, scheme)
    return model


def increments_per_second(kind, path, scheme, STOL, n):
    """One run of the whole path: increments per second, and the final stress."""
    increment = 0.15 / n * PATHS[path]
    model = build(kind, scheme, STOL)
    model.set_sigma_prime_tilde([DEMO_P0] * 3 + [0.0] * 3)
    start = time.perf_counter()
    for _ in range(n):
        model.set_Delta_epsilon_tilde(increment)
        model.solve()
    return n / (time.perf_counter() - start), model.get_sigma_prime_tilde()


def spread(values):
    """Median (lowest-highest) of a list of numbers."""
    return f"{np.median(values):.1f} ({min(values):.1f}-{max(values):.1f})"


def points_per_second(N, threads, repeats):
    rng = np.random.default_rng(0)
    model = compiled.ModifiedCamClay(*MCC)
    p = rng.uniform(0.4, 0.95, N) * MCC[4]
    sigma = np.column_stack([p, p, p, np.zeros((N, 3))])
    state = np.full((N, 1), MCC[4])
    strain = 0.01 * rng.normal(size=(N, 6))
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = compiled.solve_points(model, sigma, state, strain, threads=threads)
        best = min(best, time.perf_counter() - start)
    assert result.ok.all()
    return N / best, result


def control_ratio(repeats):
    """Throughput on 2 threads over 1 of a hash that runs without the GIL: how much of a
    second processor this machine gives right now, for judging the points' ratio."""
    data = b"\0" * (32 << 20)

    def rate(threads):
        best = float("inf")
        for _ in range(repeats):
            workers = [threading.Thread(target=hashlib.sha256, args=(data,))
                       for _ in range(threads)]
            start = time.perf_counter()
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()
            best = min(best, time.perf_counter() - start)
        return threads / best

    return rate(2) / rate(1)


COMPILE = ("import time; t = time.perf_counter(); from soilstep import compiled; "
           "compiled.ModifiedCamClay(1.2, 0.2, 0.04, 0.3, 200.0); "
           "print(time.perf_counter() - t)")


def compile_seconds(cache):
    environment = dict(os.environ, SOILSTEP_CACHE_DIR=cache, NUMBA_CACHE_DIR=cache)
    output = subprocess.run([sys.executable, "-c", COMPILE], env=environment, check=True,
                            capture_output=True, text=True).stdout
    return float(output.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--increments", type=int, default=300)
    parser.add_argument("--points", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=3,
                        help="runs of the points and the control, of which the best counts")
    args = parser.parse_args()
    kinds = ["python", "compiled"] + (["C++"] if NativeModifiedCamClay is not None else [])
    if NativeModifiedCamClay is None:
        print("soilstep._benchmark is not built (SOILSTEP_TESTING=ON): no C++ column")

    print(f"Modified Cam Clay (demo parameters), triaxial paths to 15 % in {args.increments} "
          "increments: increments per second")
    print(f"{'path':<13} {'scheme':<14} {'STOL':>6} " + " ".join(f"{k:>10}" for k in kinds)
          + f" {'comp/py, median (range)':>24}"
          + (f" {'C++/comp':>16}" if len(kinds) == 3 else ""))
    worst_speedup, worst_gap = float("inf"), 0.0
    for path in PATHS:
        for scheme in ("ModifiedEuler", "RKDP"):
            for STOL in (1e-4, 1e-8):
                rates = {kind: [] for kind in kinds}
                for _ in range(args.rounds):
                    finals = {}
                    for kind in kinds:
                        rate, finals[kind] = increments_per_second(kind, path, scheme, STOL,
                                                                   args.increments)
                        rates[kind].append(rate)
                    # The three are the same model: they must end at the same stress.
                    for kind in kinds[1:]:
                        assert np.allclose(finals[kind], finals["python"], rtol=1e-10), kind
                speedups = [c / p for c, p in zip(rates["compiled"], rates["python"])]
                worst_speedup = min(worst_speedup, float(np.median(speedups)))
                line = (f"{path:<13} {scheme:<14} {STOL:>6.0e} "
                        + " ".join(f"{np.median(rates[k]):>10.0f}" for k in kinds)
                        + f" {spread(speedups):>24}")
                if "C++" in rates:
                    gaps = [c / p for c, p in zip(rates["C++"], rates["compiled"])]
                    worst_gap = max(worst_gap, float(np.median(gaps)))
                    line += f" {spread(gaps):>16}"
                print(line)
    print(f"compiled/python, medians: at least {worst_speedup:.1f} (goal >= 30)"
          + (f"; C++/compiled at most {worst_gap:.2f} (goal <= 2)" if worst_gap else ""))

    print(f"\nMany points: one increment at each of N = {args.points} points (ModifiedEuler)")
    one, first = points_per_second(args.points, 1, args.repeats)
    two, second = points_per_second(args.points, 2, args.repeats)
    assert np.array_equal(first.sigma_prime_tilde, second.sigma_prime_tilde)
    print(f"1 thread  {one:>10.0f} points/s")
    print(f"2 threads {two:>10.0f} points/s   ratio {two / one:.2f} (goal >= 1.7)")
    print(f"control: a hash without the GIL on 2 threads over 1: {control_ratio(args.repeats):.2f}"
          f" ({os.cpu_count()} processors, shared with whatever else runs)")

    with tempfile.TemporaryDirectory() as cache:
        cold = compile_seconds(cache)
        warm = compile_seconds(cache)
    print(f"\nCompiling the compiled ModifiedCamClay (import included): {cold:.2f} s with an "
          f"empty cache, {warm:.2f} s from the cache")


if __name__ == "__main__":
    main()
