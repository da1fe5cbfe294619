"""Throughput of the engine on Modified Cam Clay triaxial tests (not a test; run by hand).

    python benchmarks/element_tests.py [--increments N]

For the undrained test (pure strain control: one solve per increment) and the drained test
(mixed control: Newton iterations on the radial strain) it reports increments per second, the
calls of the model's Python methods per increment, and the share of the wall time spent inside
those Python methods: the floor that no integration engine can go below for this model. Each
test runs with the default scheme and, when soilstep was built with SOILSTEP_TESTING=ON, with
the Runge-Kutta-Dormand-Prince scheme through the native test hooks.
"""

import argparse
import time

from soilstep import element_tests, models
from soilstep.cli import DEMO_P0, DEMO_PARAMETERS

try:
    from soilstep import _testing
except ImportError:  # built without the test hooks
    _testing = None


def measure(drained, scheme, n_increments):
    model = models.ModifiedCamClay(**DEMO_PARAMETERS)
    if scheme is not None:
        _testing.set_scheme(model, *scheme)
    name = "default" if scheme is None else scheme[1]
    with element_tests.count_calls(model, clock=time.perf_counter) as counts:
        start = time.perf_counter()
        result = element_tests.triaxial(model, drained=drained, axial_strain=0.15,
                                        n_increments=n_increments, p0=DEMO_P0)
        wall = time.perf_counter() - start
    calls = sum(v for k, v in counts.items() if k != "time")
    return {
        "test": "drained" if drained else "undrained",
        "scheme": name,
        "increments/s": n_increments / wall,
        "solves/increment": result.solves[1:].mean(),
        "calls/increment": calls / n_increments,
        "python share": counts["time"] / wall,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--increments", type=int, default=300)
    args = parser.parse_args()
    schemes = [None]
    if _testing is not None:
        schemes.append(("Explicit", "RKDP"))
    else:
        print("soilstep._testing is not built (SOILSTEP_TESTING=ON): RKDP skipped")
    rows = [measure(drained, scheme, args.increments)
            for drained in (False, True) for scheme in schemes]
    print(f"Modified Cam Clay (demo parameters), triaxial compression to 15 %, "
          f"{args.increments} increments")
    header = f"{'test':<10} {'scheme':<8} {'incr/s':>9} {'solves/incr':>12} {'calls/incr':>11} " \
             f"{'in Python':>10}"
    print(header)
    print("-" * len(header))
    for r in rows:
        print(f"{r['test']:<10} {r['scheme']:<8} {r['increments/s']:9.0f} "
              f"{r['solves/increment']:12.2f} {r['calls/increment']:11.1f} "
              f"{100 * r['python share']:9.1f}%")
    print("calls/incr counts every call of the model's Python methods (solves for the Newton "
          "iteration included);\n'in Python' is the share of wall time spent inside them.")


if __name__ == "__main__":
    main()
