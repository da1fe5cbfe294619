"""Speed-up of a fit on several cores: the example fit of examples/calibration/fit.toml run
on 1 worker (this process), on N local worker processes and on a Dask LocalCluster of N
worker processes, side by side in one run.

    python benchmarks/calibration.py [--workers 2]

Prints, for each, the parameter sets and model evaluations, the wall time, the speed-up over
1 worker and the fitted values (which must agree: the same fit, only spread out). The goal is
a speed-up of at least 1.6 on 2 cores for both. Needs soilstep[cluster] for the Dask row.
"""

from __future__ import annotations

import argparse
import os
import time
import warnings

from soilstep import batch, calibrate
from soilstep.cli.studies import build_fit

HERE = os.path.dirname(os.path.abspath(__file__))
CONFIG = os.path.join(HERE, os.pardir, "examples", "calibration", "fit.toml")


def fit_on(runner: batch.Runner) -> tuple[calibrate.CalibrationResult, float]:
    model, targets, parameters, fixed, settings, options, _ = build_fit(CONFIG)
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", calibrate.CalibrationWarning)
        result = calibrate.fit(model, targets, parameters, fixed=fixed, settings=settings,
                               runner=runner, **options)
    return result, time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--no-dask", action="store_true", help="skip the Dask row")
    args = parser.parse_args()
    rows = []
    with batch.Runner(workers=1) as runner:
        rows.append(("1 worker (this process)",) + fit_on(runner))
    with batch.Runner(workers=args.workers) as runner:
        rows.append((f"{args.workers} local processes",) + fit_on(runner))
    if not args.no_dask:
        from distributed import Client, LocalCluster

        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                          dashboard_address=":0") as cluster, Client(cluster) as client:
            client.wait_for_workers(args.workers)
            with batch.Runner(client) as runner:
                rows.append((f"Dask LocalCluster, {args.workers} processes",)
                            + fit_on(runner))
    base = rows[0][2]
    print(f"{'where':<34} {'sets':>5} {'evals':>6} {'wall s':>8} {'speed-up':>9}   fitted")
    for label, result, seconds in rows:
        fitted = ", ".join(f"{n} {result.parameters[n]:.6g}" for n in result.names)
        print(f"{label:<34} {result.evaluations:>5} {result.test_runs:>6} {seconds:>8.1f} "
              f"{base / seconds:>9.2f}   {fitted}")
    print(f"(cores available: {batch.available_cores()})")


if __name__ == "__main__":
    main()
