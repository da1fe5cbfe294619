"""Speed of the element-test driver on Modified Cam Clay triaxial tests (not a test; run by hand).

    python benchmarks/element_tests.py [--increments N]

Runs, side by side in one process, the demo's undrained test (pure strain control: one solve
per increment) and drained test (mixed control: Newton iterations on the radial strains) to
15 % axial strain, and reports for each: increments per second, solves per increment (mean and
largest), calls of the model's Python methods per increment, and the share of the wall time
spent inside them. Then the drained over undrained wall-time ratio, and the relative error of
q and eps_v at 15 % against the drained closed form (Peric's integration of Modified Cam Clay
with Butterfield's law along the drained path). Each test runs with the default scheme and,
when soilstep was built with SOILSTEP_TESTING=ON, with the Runge-Kutta-Dormand-Prince scheme.
"""

import argparse
import math
import time

import numpy as np

from soilstep import element_tests, models
from soilstep.cli import DEMO_P0, DEMO_PARAMETERS

try:
    from soilstep import _testing
except ImportError:  # built without the test hooks
    _testing = None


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


def measure(drained, scheme, n_increments):
    model = models.ModifiedCamClay(**DEMO_PARAMETERS)
    if scheme is not None:
        _testing.set_scheme(model, *scheme)
    with element_tests.count_calls(model, clock=time.perf_counter) as counts:
        start = time.perf_counter()
        result = element_tests.triaxial(model, drained=drained, axial_strain=0.15,
                                        n_increments=n_increments, p0=DEMO_P0)
        wall = time.perf_counter() - start
    calls = sum(v for k, v in counts.items() if k != "time")
    row = {
        "test": "drained" if drained else "undrained",
        "scheme": "default" if scheme is None else scheme[1],
        "wall": wall,
        "increments/s": n_increments / wall,
        "solves": result.solves[1:].mean(),
        "max solves": int(result.solves[1:].max()),
        "calls/increment": calls / n_increments,
        "python share": counts["time"] / wall,
    }
    if drained:
        q, eps_v = closed_form_at(result.eps_a[-1], DEMO_P0, model.M, model.lambda_,
                                  model.kappa, model.nu)
        row["q error"] = abs(result.q[-1] / q - 1.0)
        row["eps_v error"] = abs(result.eps_v[-1] / eps_v - 1.0)
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--increments", type=int, default=300)
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs of each test; the fastest counts (default 3)")
    args = parser.parse_args()
    schemes = [None]
    if _testing is not None:
        schemes.append(("Explicit", "RKDP"))
    else:
        print("soilstep._testing is not built (SOILSTEP_TESTING=ON): RKDP skipped")
    rows = []
    for scheme in schemes:
        for drained in (False, True):
            runs = [measure(drained, scheme, args.increments) for _ in range(args.repeat)]
            rows.append(min(runs, key=lambda r: r["wall"]))
    print(f"Modified Cam Clay (demo parameters), triaxial compression to 15 %, "
          f"{args.increments} increments")
    header = (f"{'test':<10} {'scheme':<8} {'incr/s':>8} {'solves/incr':>12} {'max':>4} "
              f"{'calls/incr':>11} {'in Python':>10}")
    print(header)
    print("-" * len(header))
    for r in rows:
        print(f"{r['test']:<10} {r['scheme']:<8} {r['increments/s']:8.0f} {r['solves']:12.2f} "
              f"{r['max solves']:4d} {r['calls/increment']:11.1f} "
              f"{100 * r['python share']:9.1f}%")
    print()
    for scheme in schemes:
        name = "default" if scheme is None else scheme[1]
        undrained, drained = [r for r in rows if r["scheme"] == name]
        print(f"{name}: drained/undrained wall time {drained['wall'] / undrained['wall']:.2f}; "
              f"drained at 15 % against the closed form: q {drained['q error']:.1e}, "
              f"eps_v {drained['eps_v error']:.1e} (relative)")
    print("Goal: drained <= 3.5 solves per increment on average and <= 15 in any increment, "
          "wall-time ratio <= 4,\nerror no worse than 1e-4. calls/incr counts every call of "
          "the model's Python methods;\n'in Python' is the share of wall time spent inside them.")


if __name__ == "__main__":
    main()
