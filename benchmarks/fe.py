"""Speed of material points in finite-element use (not a test; run by hand).

    python -m pip install '.[test]'
    python benchmarks/fe.py [--points 20000] [--rounds 5] [--only points]
                            [--against OTHER_PYTHON]
    python benchmarks/fe.py --only settings [--rounds 3]
    python benchmarks/fe.py --only 3d [--rounds 2]
    python benchmarks/fe.py --only 3d-large

Point updates per second of :class:`soilstep.points.MaterialPoints` for the compiled von Mises
and Modified Cam Clay models, without a tangent, with the consistent tangent, and with its
three in-plane columns only (``components=(0, 1, 3)``, what a plane-strain analysis uses), on
1 and 2 threads, for two sets of increments:

- *footing*: the strain increments of every point in one load step of the strip footing
  (:class:`soilstep.fe.problems.StripFooting`) near collapse, repeated to ``--points`` (von
  Mises only: the problem's own material);
- *mixed*: stresses spread inside the yield surface and on it, and random increments of a
  third of the strain that crosses the elastic region: the points inside mostly stay elastic,
  those on the surface flow, as in one Newton iteration of a load step that yields part of a
  body.

The configurations are measured in rounds, each round running every configuration once
(A B C ... A B C ...), so that the machine's drift enters all of them alike; the figures are
medians over the rounds with their spread (lowest to highest). Then the share of the footing
analysis's wall time spent in the material update.

With ``--against OTHER_PYTHON`` (the interpreter of another soilstep build, an earlier one for
instance) each configuration is also measured there, right after it is measured here, on the
same points (the increments are computed here and handed over), and the two builds' figures
are printed side by side with their ratio, taken within each round. The summary gives the
figures the material points are judged by: the footing's stress update and the cost of its
consistent tangent over it, Modified Cam Clay's likewise, and the mixed set's rate with the
tangent.

Then a consolidation analysis: the rigid strip footing of the gallery on overconsolidated
Modified Cam Clay (a saturated body: quadratic displacements, linear pore pressures), loaded
undrained in 5 steps and left to consolidate over growing time steps; its unknowns, steps,
Newton iterations and wall time split between the material update, the linear solves and the
rest (assembly of the forces and the Jacobian).

``--only 3d``: the linear solvers in three dimensions. The smooth rigid square footing of
:class:`soilstep.fe.problems3d.SquareFooting` (a quarter, 800 twenty-node hexahedra, 12,111
unknowns) on the von Mises soil of the strip footing, pressed down in 10 load steps to a
settlement of 0.05 half-widths, near its collapse load, once with SciPy's SuperLU refactorising
at every solve (``solver="superlu"``, what every step used before) and once with the default
solver (``"auto"``, multigrid here), in alternating order over ``--rounds`` rounds; wall times,
the share in the linear solves, Newton iterations and the ratio of the wall times in each round.
Then the time per linear solve of each solver on smaller and larger quarters over the first
three steps, where the default changes from the direct solver to multigrid.

``--only settings``: the strip footing with the model's defaults (modified Euler, ``STOL``
1e-4) against the tuned settings (Runge-Kutta-Dormand-Prince, ``STOL`` 1e-6), to a settlement
of 0.05 half-widths in 25 steps (the footing above and in the gallery) and on to 0.15 in 40
(deep in the collapse), in alternating rounds: wall time, steps tried and failed (cut back),
Newton iterations and the bearing pressure reached, and the defaults' time over the tuned
time in each round. The points hold their substep sizes over each step's iterations (the
default of :func:`soilstep.fe.step`); the first footing is also run at the defaults with
``substeps="choose"`` (sizes chosen afresh in every iteration, as before).

``--only 3d-large``: the same footing on 7,200 elements (96,831 unknowns) with the default
solver, once: its wall time, the share of each part and the peak memory of the process.
"""

from __future__ import annotations

import argparse
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import soilstep
from soilstep import compiled, fe
from soilstep.fe.problems import StripFooting
from soilstep.fe.problems3d import SquareFooting
from soilstep.points import MaterialPoints

E, NU = 1000.0, 0.3
K, G = E / (3 * (1 - 2 * NU)), E / (2 * (1 + NU))


def footing_soil():
    soil = compiled.VonMises(K=K, G=G, q_y=math.sqrt(3.0))
    settings = soil.settings
    settings.STOL = 1e-6
    soil.settings = settings
    soilstep.set_scheme(soil, "RKDP")
    return soil


def settings_run(scheme, stol, factors, substeps="hold"):
    """The strip footing with its soil at the given scheme and STOL (None: the model's
    default); returns the wall time, the steps and the bearing pressure reached."""
    soil = compiled.VonMises(K=K, G=G, q_y=math.sqrt(3.0))
    if stol is not None:
        settings = soil.settings
        settings.STOL = stol
        soil.settings = settings
    soilstep.set_scheme(soil, scheme)
    problem = StripFooting(soil)
    start = time.perf_counter()
    steps = fe.advance(problem.body, factors, progress=False, substeps=substeps)
    return time.perf_counter() - start, steps, problem.bearing_pressure()


def settings_report(rounds: int) -> None:
    runs = {"to 0.05 in 25 steps": np.linspace(0.002, 0.05, 25),
            "to 0.15 in 40 steps": np.linspace(0.002, 0.15, 40)}
    kinds = {"defaults": ("ModifiedEuler", None, "hold"), "tuned": ("RKDP", 1e-6, "hold"),
             "defaults, sizes chosen afresh": ("ModifiedEuler", None, "choose")}
    print(f"\nthe strip footing at the model's defaults and tuned, {rounds} alternating rounds "
          f"(medians, lowest-highest)")
    for run, factors in runs.items():
        names = [k for k in kinds if k != "defaults, sizes chosen afresh" or run.endswith("25 steps")]
        table = {k: [] for k in names}
        for _ in range(rounds):
            for k in names:
                table[k].append(settings_run(*kinds[k][:2], factors, kinds[k][2]))
        print(f"\n  {run}:")
        for k in names:
            times = [t for t, _, _ in table[k]]
            steps = table[k][-1][1]
            failed = sum(not s.converged for s in steps)
            print(f"    {k:31} {np.median(times):6.2f} s ({min(times):.2f}-{max(times):.2f}), "
                  f"{len(steps)} steps tried, {failed} failed, "
                  f"{sum(s.iterations for s in steps)} iterations, "
                  f"bearing pressure {table[k][-1][2]:.5f}")
        ratio = [d[0] / t[0] for d, t in zip(table["defaults"], table["tuned"])]
        difference = table["defaults"][-1][2] / table["tuned"][-1][2] - 1.0
        print(f"    defaults over tuned: {np.median(ratio):.2f} x ({min(ratio):.2f}-"
              f"{max(ratio):.2f}); bearing pressures differ by {difference:+.3%}")


def footing_run():
    """The strip footing to collapse; returns its problem and the steps taken."""
    problem = StripFooting(footing_soil())
    steps = fe.advance(problem.body, np.linspace(0.002, 0.05, 25))
    return problem, steps


def consolidation_run():
    """The footing of the consolidation gallery example: undrained loading, then consolidation;
    returns the problem and the steps (load steps, then time steps)."""
    p0 = 100.0
    clay = compiled.ModifiedCamClay(M=1.0, lambda_=0.2, kappa=0.04, G=1150.0, p_c=2 * p0)
    settings = clay.settings
    settings.STOL = 1e-6
    clay.settings = settings
    soilstep.set_scheme(clay, "RKDP")
    problem = StripFooting(clay, n_under=6, n_beside=8, n_depth=8,
                           stress=[p0, p0, p0, 0, 0, 0], surcharge=p0, pressure=60.0,
                           saturated=True, permeability=1e-8)
    loading = fe.advance(problem.body, np.linspace(0.1, 1.0, 5))
    day = 86400.0
    consolidating = fe.consolidate(problem.body, fe.time_steps(3000 * day, 0.001 * day, 1.2))
    return problem, loading, consolidating


def consolidation_report() -> None:
    start = time.perf_counter()
    problem, loading, consolidating = consolidation_run()
    wall = time.perf_counter() - start
    body = problem.body
    steps = loading + consolidating
    material = sum(s.material_time for s in steps)
    solves = sum(s.solve_time for s in steps)
    total = sum(s.total_time for s in steps)
    print(f"\nconsolidation under the strip footing: {body.n_dofs} unknowns "
          f"({body.basis.N} displacements, {body.pressure_basis.N} pore pressures), "
          f"{body.points.n_points} points; {len(loading)} load steps and {len(consolidating)} "
          f"time steps, {sum(s.iterations for s in steps)} Newton corrections after the "
          f"predictors; {wall:.2f} s")
    print(f"  of {total:.2f} s in the steps: material update {material / total:.0%}, "
          f"linear solves {solves / total:.0%}, assembly and the rest "
          f"{(total - material - solves) / total:.0%}")


SQUARE_STEPS = np.linspace(0.005, 0.05, 10)


def square_footing_run(solver, steps=SQUARE_STEPS, on_step=None, **mesh):
    """The square footing pressed down with the given linear solver; returns the problem, the
    steps, the solver and the wall time."""
    problem = SquareFooting(footing_soil(), **mesh)
    solver = fe.linear.make_solver(solver, problem.body)
    start = time.perf_counter()
    history = fe.advance(problem.body, steps, solver=solver, on_step=on_step)
    return problem, history, solver, time.perf_counter() - start


def solver_report(rounds: int) -> None:
    print("square footing, 10 load steps: SuperLU afresh at every solve (today) against the "
          "default solver, alternating")
    walls = {"superlu": [], "auto": []}
    for round_ in range(rounds):
        order = ("superlu", "auto") if round_ % 2 == 0 else ("auto", "superlu")
        for name in order:
            problem, steps, solver, wall = square_footing_run(name)
            walls[name].append(wall)
            solves = sum(s.solve_time for s in steps)
            print(f"  round {round_ + 1}, {name:>7} ({solver.name}): {wall:7.1f} s, linear "
                  f"solves {solves / wall:.0%}, {len(steps)} steps, "
                  f"{sum(s.iterations for s in steps)} Newton iterations, bearing pressure "
                  f"{problem.bearing_pressure():.4f}, {problem.body.n_dofs} unknowns",
                  flush=True)
        print(f"  round {round_ + 1}: today / default = "
              f"{walls['superlu'][-1] / walls['auto'][-1]:.2f}", flush=True)
    ratios = np.array(walls["superlu"]) / np.array(walls["auto"])
    print(f"  today / default over the rounds: {', '.join(f'{r:.2f}' for r in ratios)}")

    print("\nseconds per linear solve over the first three steps (free unknowns; predictors "
          "and Newton iterations)")
    sizes = [(2, 3, 3), (3, 4, 5), (3, 5, 6), (4, 6, 8)]
    for n_under, n_beside, n_depth in sizes:
        line = []
        for name in ("superlu", "direct", "amg"):
            problem, steps, solver, wall = square_footing_run(
                name, steps=SQUARE_STEPS[:3], n_under=n_under, n_beside=n_beside,
                n_depth=n_depth)
            solves = sum(s.iterations + 1 for s in steps)
            line.append(f"{name} {sum(s.solve_time for s in steps) / solves:.3f}")
        print(f"  {problem.body.free_dofs.size:6d}: {', '.join(line)}", flush=True)


def large_report() -> None:
    import resource

    mesh = dict(n_under=8, n_beside=12, n_depth=18)
    print("square footing on 20 x 20 x 18 twenty-node hexahedra, 10 load steps, default "
          "solver", flush=True)

    def report(body, result):
        print(f"  load factor {result.load_factor:.3f}: {result.iterations} iterations, "
              f"{result.total_time:.1f} s (linear solves {result.solve_time:.1f} s, material "
              f"{result.material_time:.1f} s)", flush=True)

    problem, steps, solver, wall = square_footing_run("auto", on_step=report, **mesh)
    total = sum(s.total_time for s in steps)
    solves = sum(s.solve_time for s in steps)
    material = sum(s.material_time for s in steps)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20  # kB on Linux
    print(f"{problem.body.n_dofs} unknowns, {problem.body.points.n_points} points, solver "
          f"{solver.name}: {len(steps)} steps, {sum(s.iterations for s in steps)} Newton "
          f"iterations, {wall:.1f} s; linear solves {solves / total:.0%}, material update "
          f"{material / total:.0%}, assembly and the rest {(total - solves - material) / total:.0%}"
          f"; bearing pressure {problem.bearing_pressure():.4f}; peak memory {peak:.1f} GiB")


def footing_increments(problem, points):
    """Stresses, states and the strain increments of every point over one more load step
    (from the predictor), tiled to ``points`` rows."""
    import scipy.sparse.linalg

    body = problem.body
    du = np.zeros(body.basis.N)
    du[body.prescribed_dofs] = 0.002 * body.prescribed_values()
    K_ = body.stiffness(body.tangent())
    r = body.internal_forces(body.points.committed_stress) + K_ @ du
    free = body.free_dofs
    du[free] = -scipy.sparse.linalg.spsolve(K_[free][:, free].tocsc(), r[free])
    strain = body.strain(du)
    reps = -(-points // strain.shape[0])
    tile = lambda a: np.tile(a, (reps, 1))[:points]
    return (tile(body.points.committed_stress), tile(body.points.committed_state),
            tile(strain))


def mixed(model, centre, points, seed=0):
    """Stresses from ``centre`` towards the yield surface (up to on it) along random
    deviatoric directions, and increments of a third of the crossing strain."""
    rng = np.random.default_rng(seed)
    state0 = np.asarray(model.get_state_variables(), dtype=float)
    directions = rng.normal(size=(points, 6))
    directions[:, :3] -= directions[:, :3].mean(axis=1, keepdims=True)
    directions /= np.abs(directions).max(axis=1, keepdims=True)
    tensor = lambda v: np.array([[v[0], v[3], v[4]], [v[3], v[1], v[5]], [v[4], v[5], v[2]]])
    # Distance to the surface along each direction, by bisection on the yield function.
    low, high = np.zeros(points), np.full(points, 1e4)
    for _ in range(60):
        middle = 0.5 * (low + high)
        outside = np.array([model.compute_f(tensor(centre + t * d), state0) > 0
                            for t, d in zip(middle, directions)])
        high = np.where(outside, middle, high)
        low = np.where(outside, low, middle)
    fraction = np.minimum(rng.uniform(0.3, 1.2, points), 1.0)
    stress = centre + (fraction * low)[:, None] * directions
    G_ = np.asarray(model.compute_D_e(tensor(centre), np.zeros((3, 3))))[3, 3]
    strain = (low / (3.0 * G_))[:, None] * rng.normal(size=(points, 6))
    return stress, np.tile(state0, (points, 1)), strain


def make_sets(increments):
    """The three sets by name: (model, (stress, state, strain)), from the footing's increments
    and the mixed sets' (see ``increments``)."""
    vm = compiled.VonMises(K=K, G=G, q_y=math.sqrt(3.0))
    models = {"von Mises, footing": footing_soil(), "von Mises, mixed": vm,
              "Modified Cam Clay, mixed": cam_clay()}
    return {name: (models[name], increments[name]) for name in models}


def cam_clay():
    return compiled.ModifiedCamClay(M=1.2, lambda_=0.077 / 1.788, kappa=0.0066 / 1.788, nu=0.3,
                                    p_c=200.0, e0=0.788)


def increments(problem, points):
    """The stresses, states and strain increments of each set."""
    vm = compiled.VonMises(K=K, G=G, q_y=math.sqrt(3.0))
    return {"von Mises, footing": footing_increments(problem, points),
            "von Mises, mixed": mixed(vm, np.array([100.0, 100, 100, 0, 0, 0]), points),
            "Modified Cam Clay, mixed": mixed(cam_clay(), np.array([120.0, 120, 120, 0, 0, 0]),
                                              points)}


def serve(path):
    """Measure configurations for another process: read the sets from ``path``, then answer
    each line "name|tangent|threads" of standard input with the rate and the points not
    integrated."""
    data = np.load(path)
    names = [str(n) for n in data["names"]]
    sets = make_sets({name: tuple(data[f"{k}{i}"] for k in ("stress", "state", "strain"))
                      for i, name in enumerate(names)})
    print("ready", flush=True)
    for line in sys.stdin:
        name, tangent, threads = line.rstrip("\n").split("|")
        model, (stress, state, strain) = sets[name]
        value = rate(model, stress, state, strain, tangent or None, int(threads))
        print(f"{value!r} {failed[0]}", flush=True)


class Other:
    """Another interpreter, measuring the same configurations on the same points."""

    def __init__(self, python, data):
        self.folder = tempfile.TemporaryDirectory()
        path = os.path.join(self.folder.name, "sets.npz")
        arrays = {"names": np.array(list(data))}
        for i, (stress, state, strain) in enumerate(data.values()):
            arrays.update({f"stress{i}": stress, f"state{i}": state, f"strain{i}": strain})
        np.savez(path, **arrays)
        self.process = subprocess.Popen([python, os.path.abspath(__file__), "--serve", path],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, cwd=self.folder.name)
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError(f"{python} could not run this benchmark")

    def rate(self, name, tangent, threads):
        self.process.stdin.write(f"{name}|{tangent or ''}|{threads}\n")
        self.process.stdin.flush()
        value, not_integrated = self.process.stdout.readline().split()
        return float(value), int(not_integrated)

    def close(self):
        self.process.stdin.close()
        self.process.wait()
        self.folder.cleanup()


def rate(model, stress, state, strain, tangent, threads):
    points = MaterialPoints(model, stress=stress, state=state, threads=threads)
    components, substeps = None, {}
    if tangent == "in-plane":  # the columns a plane-strain analysis uses
        tangent, components = "consistent", (0, 1, 3)
    elif tangent == "held":  # as a load step's Newton iterations form it: the sizes held
        tangent, substeps = "consistent", {"substeps": "start"}
    start = time.perf_counter()
    update = points.integrate(strain, tangent=tangent, components=components, **substeps)
    elapsed = time.perf_counter() - start
    failed[0] = update.failed.size
    return stress.shape[0] / elapsed


# Points that could not be integrated in the last run (they cost time all the same).
failed = [0]


def spread(values):
    values = np.sort(values)
    return f"{np.median(values) / 1e6:6.3f} M/s ({values[0] / 1e6:.3f}-{values[-1] / 1e6:.3f})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", choices=("points", "consolidation", "settings", "3d",
                                           "3d-large"),
                        default=None, help="run one part only")
    parser.add_argument("--against", metavar="PYTHON", default=None,
                        help="another interpreter (another soilstep build) to measure the "
                             "material points with, side by side")
    parser.add_argument("--serve", metavar="SETS", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(args.serve)
        return
    if args.only == "3d":
        return solver_report(args.rounds)
    if args.only == "3d-large":
        return large_report()
    if args.only in (None, "settings"):
        settings_report(min(args.rounds, 3))
    if args.only == "settings":
        return
    if args.only != "points":
        consolidation_report()
    if args.only == "consolidation":
        return

    start = time.perf_counter()
    problem, steps = footing_run()
    wall = time.perf_counter() - start
    material = sum(s.material_time for s in steps)
    total = sum(s.total_time for s in steps)
    print(f"strip footing: {problem.body.points.n_points} points, {len(steps)} load steps, "
          f"{sum(s.iterations for s in steps)} iterations, {wall:.2f} s; material update "
          f"{material:.2f} s of {total:.2f} s in the steps = {material / total:.0%}")

    data = increments(problem, args.points)
    sets = make_sets(data)
    other = Other(args.against, data) if args.against else None
    tangents = (None, "consistent", "in-plane", "held")
    configurations = [(name, tangent, threads) for name in sets
                      for tangent in tangents for threads in (1, 2)
                      if not (other and tangent == "held")]
    results = {c: [] for c in configurations}
    against = {c: [] for c in configurations}
    failures, other_failures = {}, {}
    try:
        for _ in range(args.rounds):
            for name, tangent, threads in configurations:
                model, (stress, state, strain) = sets[name]
                results[(name, tangent, threads)].append(
                    rate(model, stress, state, strain, tangent, threads))
                failures[name] = failed[0]
                if other is not None:
                    value, other_failures[name] = other.rate(name, tangent, threads)
                    against[(name, tangent, threads)].append(value)
    finally:
        if other is not None:
            other.close()

    print(f"\npoint updates per second, median of {args.rounds} rounds (lowest-highest), "
          f"{args.points} points" + (f"; against {args.against}, measured in turn with each "
                                      "configuration, and this build over it" if other else ""))
    for name in sets:
        print(f"\n{name} ({failures[name]} points not integrated"
              + (f", {other_failures[name]} there" if other else "") + ")")
        for tangent in tangents:
            for threads in (1, 2):
                c = (name, tangent, threads)
                if c not in results:
                    continue
                line = f"  {str(tangent or 'no tangent'):>12}, {threads} thread(s): {spread(results[c])}"
                if other is not None:
                    ratio = np.median(np.array(results[c]) / np.array(against[c]))
                    line += f"   against {spread(against[c])}   {ratio:5.2f} x"
                print(line)
        one = np.array(results[(name, None, 1)])
        with_tangent = np.array(results[(name, "consistent", 1)])
        two = np.array(results[(name, "consistent", 2)])
        in_plane = np.array(results[(name, "in-plane", 1)])
        print(f"  the consistent tangent costs {np.median(one / with_tangent):.2f} x the stress "
              f"update alone, {np.median(one / in_plane):.2f} x in plane strain's three "
              f"columns (1 thread, per round)")
        if (name, "held", 1) in results:
            held = np.array(results[(name, "held", 1)])
            print(f"  with the substep sizes held, as a load step's iterations form it: "
                  f"{np.median(one / held):.2f} x")
        if other is not None:
            base = np.array(against[(name, None, 1)]) / np.array(against[(name, "consistent", 1)])
            print(f"    against {np.median(base):.2f} x")
        print(f"  2 threads over 1, with the tangent: {np.median(two / with_tangent):.2f}")

    def median(table, c):
        return float(np.median(table[c])) / 1e6

    def over(c):
        return float(np.median(np.array(results[c]) / np.array(against[c])))

    def cost(table, name):
        return float(np.median(np.array(table[(name, None, 1)])
                               / np.array(table[(name, "consistent", 1)])))

    def held_cost(table, name):
        if (name, "held", 1) not in table:
            return float("nan")
        return float(np.median(np.array(table[(name, None, 1)])
                               / np.array(table[(name, "held", 1)])))

    footing, cam = "von Mises, footing", "Modified Cam Clay, mixed"
    print("\nthe figures the material points are judged by (1 thread; medians, and ratios taken "
          "within each round):")
    rows = [("footing, stresses only [M/s]", median(results, (footing, None, 1)),
             median(against, (footing, None, 1)) if other else None,
             over((footing, None, 1)) if other else None),
            ("footing, tangent over stresses only", cost(results, footing),
             cost(against, footing) if other else None, None),
            ("  the same, sizes held (a load step's)", held_cost(results, footing), None, None),
            ("Cam Clay, with the tangent [M/s]", median(results, (cam, "consistent", 1)),
             median(against, (cam, "consistent", 1)) if other else None,
             over((cam, "consistent", 1)) if other else None),
            ("Cam Clay, tangent over stresses only", cost(results, cam),
             cost(against, cam) if other else None, None),
            ("  the same, sizes held (a load step's)", held_cost(results, cam), None, None)]
    print(f"  {'':38} {'this build':>10}" + (f" {'against':>10} {'ratio':>7}" if other else ""))
    for label, here, there, ratio in rows:
        line = f"  {label:38} {here:10.3f}"
        if other is not None and there is not None:
            line += f" {there:10.3f}" + (f" {ratio:6.2f}x" if ratio is not None else "")
        print(line)


if __name__ == "__main__":
    main()
