"""Speed of the example fit (examples/calibration/fit.toml): with the compiled Modified Cam
Clay against the Python one, and spread over several cores (not a test; run by hand).

    python benchmarks/calibration.py [--workers 2] [--rounds 3] [--rows compiled,processes,dask]

Rows, each the whole fit from the file's start values:

- *Python MCC, 1 worker*: the file's model in this process, the base of every speed-up;
- *compiled MCC, 1 worker* (``compiled``): :class:`soilstep.compiled.ModifiedCamClay`, the
  same parameters, in this process; goal at least 8 times faster than the base;
- *Python MCC, N local processes* (``processes``) and *on a Dask LocalCluster of N worker
  processes* (``dask``, needs soilstep[cluster]); goal a speed-up of at least 1.6 on 2 cores.

The rows are measured in rounds, each round running every row once (A B C ... A B C ...), so
that the shared machine's drift enters all of them alike; each round's speed-ups are over
that round's base run, and the figures are medians over the rounds with their spread (lowest
to highest). Before the rounds every row runs a fit of one evaluation, so that worker
processes are started and the compiled model is compiled (or loaded from numba's cache)
outside the timing. The fitted values of all rows must agree: the same fit, run elsewhere.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import time
import warnings

import numpy as np

from soilstep import batch, calibrate, compiled
from soilstep.cli.studies import build_fit

HERE = os.path.dirname(os.path.abspath(__file__))
CONFIG = os.path.join(HERE, os.pardir, "examples", "calibration", "fit.toml")
ROWS = ("compiled", "processes", "dask")


def fit_on(model, runner: batch.Runner,
           max_evaluations: int | None = None) -> tuple[calibrate.CalibrationResult, float]:
    """The example fit of ``model`` (a class) on ``runner``, and its wall time in seconds."""
    _, targets, parameters, fixed, settings, options, _ = build_fit(CONFIG)
    if max_evaluations is not None:
        options = {**options, "max_evaluations": max_evaluations}
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", calibrate.CalibrationWarning)
        result = calibrate.fit(model, targets, parameters, fixed=fixed, settings=settings,
                               runner=runner, **options)
    return result, time.perf_counter() - start


def spread(values, digits: int = 2) -> str:
    values = np.sort(np.asarray(values))
    return f"{np.median(values):.{digits}f} ({values[0]:.{digits}f}-{values[-1]:.{digits}f})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--rows", default=",".join(ROWS),
                        help=f"rows besides the base, comma-separated, of {', '.join(ROWS)}")
    args = parser.parse_args()
    chosen = [row for row in args.rows.split(",") if row]
    unknown = sorted(set(chosen) - set(ROWS))
    if unknown:
        parser.error(f"unknown rows {', '.join(unknown)}; use {', '.join(ROWS)}")
    python_model = build_fit(CONFIG)[0]
    n = args.workers
    with contextlib.ExitStack() as stack:
        here = stack.enter_context(batch.Runner(workers=1))
        rows = {"Python MCC, 1 worker": (python_model, here)}
        if "compiled" in chosen:
            rows["compiled MCC, 1 worker"] = (compiled.ModifiedCamClay, here)
        if "processes" in chosen:
            rows[f"Python MCC, {n} local processes"] = (
                python_model, stack.enter_context(batch.Runner(workers=n)))
        if "dask" in chosen:
            from distributed import Client, LocalCluster

            cluster = stack.enter_context(LocalCluster(
                n_workers=n, threads_per_worker=1, processes=True, dashboard_address=":0"))
            client = stack.enter_context(Client(cluster))
            client.wait_for_workers(n)
            rows[f"Python MCC, Dask LocalCluster of {n}"] = (
                python_model, stack.enter_context(batch.Runner(client)))
        for model, runner in rows.values():
            fit_on(model, runner, max_evaluations=1)
        seconds = {label: [] for label in rows}
        results = {}
        for _ in range(args.rounds):
            for label, (model, runner) in rows.items():
                results[label], wall = fit_on(model, runner)
                seconds[label].append(wall)
    base = np.array(seconds["Python MCC, 1 worker"])
    print(f"The example fit, {args.rounds} rounds; medians (spread)")
    print(f"{'row':<36} {'sets':>5} {'evals':>6} {'wall s':>20} {'speed-up':>20}   fitted")
    for label, result in results.items():
        wall = np.array(seconds[label])
        fitted = ", ".join(f"{name} {result.parameters[name]:.6g}" for name in result.names)
        print(f"{label:<36} {result.evaluations:>5} {result.test_runs:>6} "
              f"{spread(wall, 1):>20} {spread(base / wall):>20}   {fitted}")
    print(f"Goals: compiled at least 8; {n} processes at least 1.6 on 2 cores. (cores: "
          f"{batch.available_cores()}; load average {os.getloadavg()[0]:.1f} at the end)")


if __name__ == "__main__":
    main()
