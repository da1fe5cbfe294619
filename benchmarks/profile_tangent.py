"""A driver for profiling the consistent tangent of compiled material points (not a test; run
by hand, under a profiler).

    python benchmarks/profile_tangent.py sets SETS.npz [--points 10000]
    python benchmarks/profile_tangent.py run SETS.npz NAME TANGENT [--seconds 20]
    python benchmarks/profile_tangent.py dump SETS.npz OUT.npz
    python benchmarks/profile_tangent.py compare BEFORE.npz AFTER.npz

``sets`` writes the point sets of benchmarks/fe.py (the footing's load step and the mixed sets)
to a file, so that each profiled run starts at once. ``run`` integrates one set over and over
on one thread for about the given time, with TANGENT one of none, consistent, in-plane or held
(as in fe.py), and prints the rate: run it under ``perf record`` and compare a run with the
tangent to one without. ``dump`` writes every set's tangents of each kind; ``compare`` prints
the largest relative difference, point by point, between two dumps (before and after a change
to the engine).
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fe  # noqa: E402  (the benchmark's sets and models)
from soilstep.points import MaterialPoints  # noqa: E402

KINDS = ("consistent", "in-plane", "held")


def load(path):
    data = np.load(path)
    names = [str(n) for n in data["names"]]
    return fe.make_sets({name: tuple(data[f"{k}{i}"] for k in ("stress", "state", "strain"))
                         for i, name in enumerate(names)})


def integrate(model, stress, state, strain, tangent):
    points = MaterialPoints(model, stress=stress, state=state, threads=1)
    components, substeps = None, {}
    if tangent == "in-plane":
        tangent, components = "consistent", (0, 1, 3)
    elif tangent == "held":
        tangent, substeps = "consistent", {"substeps": "start"}
    elif tangent == "none":
        tangent = None
    return points.integrate(strain, tangent=tangent, components=components, **substeps)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=("sets", "run", "dump", "compare"))
    parser.add_argument("paths", nargs="+")
    parser.add_argument("--points", type=int, default=10000)
    parser.add_argument("--seconds", type=float, default=20.0)
    args = parser.parse_args()
    if args.command == "sets":
        problem, _ = fe.footing_run()
        data = fe.increments(problem, args.points)
        arrays = {"names": np.array(list(data))}
        for i, (stress, state, strain) in enumerate(data.values()):
            arrays.update({f"stress{i}": stress, f"state{i}": state, f"strain{i}": strain})
        np.savez(args.paths[0], **arrays)
    elif args.command == "run":
        path, name, tangent = args.paths
        model, (stress, state, strain) = load(path)[name]
        integrate(model, stress[:100], state[:100], strain[:100], tangent)  # compiles
        start, rounds = time.perf_counter(), 0
        while time.perf_counter() - start < args.seconds:
            integrate(model, stress, state, strain, tangent)
            rounds += 1
        elapsed = time.perf_counter() - start
        print(f"{name}, {tangent}: {rounds * stress.shape[0] / elapsed / 1e6:.4f} M/s "
              f"over {rounds} rounds")
    elif args.command == "dump":
        path, out = args.paths
        arrays = {}
        for i, (name, (model, (stress, state, strain))) in enumerate(load(path).items()):
            for kind in KINDS:
                update = integrate(model, stress, state, strain, kind)
                arrays[f"{i}-{kind}"] = update.tangent
                arrays[f"{i}-{kind}-stress"] = update.stress
        np.savez(out, **arrays)
    else:
        before, after = np.load(args.paths[0]), np.load(args.paths[1])
        for key in before.files:
            a, b = before[key], after[key]
            if a.ndim == 3:
                a, b = a.reshape(len(a), -1), b.reshape(len(b), -1)
            same_nan = np.array_equal(np.isnan(a), np.isnan(b))
            a, b = np.nan_to_num(a), np.nan_to_num(b)
            scale = np.maximum(np.abs(a).max(axis=1), 1e-300)
            relative = np.abs(a - b).max(axis=1) / scale
            print(f"{key:22} largest relative difference {relative.max():.3e} "
                  f"(points differing: {(relative > 0).sum()}), NaN pattern "
                  f"{'same' if same_nan else 'DIFFERENT'}")


if __name__ == "__main__":
    main()
