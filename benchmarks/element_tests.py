"""Speed of the element-test driver on Modified Cam Clay triaxial tests (not a test; run by hand).

    python benchmarks/element_tests.py [--increments N] [--rounds R]

Runs the demo's undrained test (pure strain control: one solve per increment) and drained test
(mixed control: Newton iterations on the radial strains) to 15 % axial strain with the same
Modified Cam Clay written three ways: in Python (``soilstep.models``), compiled
(``soilstep.compiled``) and, when soilstep was built with SOILSTEP_TESTING=ON, in C++ (the
benchmark module's reference model). Each runs with the default scheme and with the
Runge-Kutta-Dormand-Prince scheme.

The configurations are timed in rounds, each round running every configuration once
(A B C ... A B C ...), so that the machine's drift enters all of them alike; the figures are
medians over the rounds with their spread (lowest to highest), and the compiled over Python
ratios are medians of the ratios within a round. Timed runs count no calls; one more untimed
run of each Python configuration counts the calls of the model's Python methods per increment
and the share of its wall time spent inside them. Then the drained test's relative error of q
and eps_v at 15 % against the drained closed form (Peric's integration of Modified Cam Clay
with Butterfield's law along the drained path).
"""

import argparse
import math
import time

import numpy as np

import soilstep
from soilstep import compiled, element_tests, models
from soilstep.cli import DEMO_P0, DEMO_PARAMETERS

try:
    from soilstep._benchmark import NativeModifiedCamClay
except ImportError:  # built without SOILSTEP_TESTING=ON
    NativeModifiedCamClay = None


def drained_closed_form(p, p0, M, lam, kap, nu):
    """(eps_a, eps_v, q) at mean stress p on the drained path from the normally consolidated
    p0 under constant cell pressure p0, eta = 3 (p - p0) / p."""
    q = 3.0 * (p - p0)
    eta = q / p
    eps_v = lam * math.log(p / p0) + (lam - kap) * math.log1p(eta**2 / M**2)
    path = (-math.log1p(-eta / M) / (3.0 - M) - math.log1p(eta / M) / (3.0 + M)
            - 6.0 / (M**2 - 9.0) * math.log1p(-eta / 3.0))
    hardening = math.log((M + eta) / (M - eta)) / M - 2.0 / M * math.atan(eta / M)
    eps_q = ((lam - kap) * (path + hardening)
             + 2.0 * (1.0 + nu) * kap / (3.0 * (1.0 - 2.0 * nu)) * math.log(p / p0))
    return eps_q + eps_v / 3.0, eps_v, q


def closed_form_at(eps_a, p0, M, lam, kap, nu):
    """q and eps_v at the axial strain eps_a, by bisection on p in (p0, 3 p0 / (3 - M))."""
    lo, hi = p0, 3.0 * p0 / (3.0 - M) * (1.0 - 1e-14)
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if drained_closed_form(mid, p0, M, lam, kap, nu)[0] > eps_a:
            hi = mid
        else:
            lo = mid
    _, eps_v, q = drained_closed_form(0.5 * (lo + hi), p0, M, lam, kap, nu)
    return q, eps_v


def make(kind, scheme):
    if kind == "python":
        model = models.ModifiedCamClay(**DEMO_PARAMETERS)
    elif kind == "compiled":
        model = compiled.ModifiedCamClay(**DEMO_PARAMETERS)
    else:
        p = DEMO_PARAMETERS
        model = NativeModifiedCamClay(p["M"], p["lambda_"], p["kappa"], p["nu"], p["p_c"])
    if scheme != "default":
        soilstep.set_scheme(model, scheme)
    return model


def run(model, drained, n_increments):
    return element_tests.triaxial(model, drained=drained, axial_strain=0.15,
                                  n_increments=n_increments, p0=DEMO_P0)


def timed(kind, scheme, drained, n_increments):
    model = make(kind, scheme)
    start = time.perf_counter()
    result = run(model, drained, n_increments)
    return time.perf_counter() - start, result


def counted(scheme, drained, n_increments):
    """(calls of the Python model's methods per increment, share of the wall time inside them)."""
    model = make("python", scheme)
    with element_tests.count_calls(model, clock=time.perf_counter) as counts:
        start = time.perf_counter()
        run(model, drained, n_increments)
        wall = time.perf_counter() - start
    calls = sum(v for k, v in counts.items() if k != "time")
    return calls / n_increments, counts["time"] / wall


def spread(values, scale=1.0, digits=1):
    v = np.sort(np.asarray(values)) * scale
    return f"{np.median(v):.{digits}f} ({v[0]:.{digits}f}-{v[-1]:.{digits}f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--increments", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    n = args.increments
    kinds = ["python", "compiled"] + (["C++"] if NativeModifiedCamClay is not None else [])
    if NativeModifiedCamClay is None:
        print("soilstep._benchmark is not built (SOILSTEP_TESTING=ON): no C++ model")
    schemes = ["default", "RKDP"]
    tests = [False, True]
    configurations = [(k, s, d) for s in schemes for d in tests for k in kinds]
    for c in configurations:  # compile and warm up outside the rounds
        timed(*c, n)
    walls = {c: [] for c in configurations}
    results = {}
    for _ in range(args.rounds):
        for c in configurations:
            wall, results[c] = timed(*c, n)
            walls[c].append(wall)
    shares = {(s, d): counted(s, d, n) for s in schemes for d in tests}

    print(f"Modified Cam Clay (demo parameters), triaxial compression to 15 %, {n} increments; "
          f"median of {args.rounds} rounds (lowest-highest)")
    header = (f"{'test':<10} {'scheme':<8} {'model':<9} {'wall ms':>22} {'incr/s':>8} "
              f"{'solves/incr':>12} {'max':>4} {'calls/incr':>11} {'in Python':>10}")
    print(header)
    print("-" * len(header))
    for s in schemes:
        for d in tests:
            for k in kinds:
                c = (k, s, d)
                r = results[c]
                calls, share = shares[(s, d)] if k == "python" else (0.0, 0.0)
                print(f"{'drained' if d else 'undrained':<10} {s:<8} {k:<9} "
                      f"{spread(walls[c], 1e3):>22} {n / np.median(walls[c]):8.0f} "
                      f"{r.solves[1:].mean():12.2f} {int(r.solves[1:].max()):4d} "
                      f"{calls:11.1f} {100 * share:9.1f}%")
    print()
    for s in schemes:
        for d in tests:
            python = np.array(walls[("python", s, d)])
            for k in kinds[1:]:
                ratio = python / np.array(walls[(k, s, d)])
                print(f"{'drained' if d else 'undrained':<10} {s:<8} {k} over Python: "
                      f"{spread(ratio, digits=1)} x (per round)")
    for s in schemes:
        model = make("python", s)
        r = results[("python", s, True)]
        q, eps_v = closed_form_at(r.eps_a[-1], DEMO_P0, model.M, model.lambda_, model.kappa,
                                  model.nu)
        print(f"{s}: drained at 15 % against the closed form: q {abs(r.q[-1] / q - 1):.1e}, "
              f"eps_v {abs(r.eps_v[-1] / eps_v - 1):.1e} (relative)")
    print("Goals: compiled over Python at least 15 x drained and 10 x undrained (default "
          "scheme);\ndrained <= 3.5 solves per increment on average and <= 15 in any increment, "
          "error no worse than 1e-4.")


if __name__ == "__main__":
    main()
