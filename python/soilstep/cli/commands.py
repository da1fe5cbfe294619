"""The element-test subcommands of the ``soilstep`` command: each checks everything it can
before the run (model, parameters, start stress, output paths), runs the test with a progress
bar, prints a short table and writes the outputs."""

from __future__ import annotations

import argparse
import os
from typing import Any, Callable, TextIO

from .. import element_tests
from .modelargs import (UserError, apply_settings, check_start, make_model, parse_params,
                        start_keywords)
from .output import (check_folder, check_outputs, run_with_progress, write_atomically,
                     write_outputs)

# Modified Cam Clay with a published parameter set: e-ln p' slopes 0.077 and 0.0066 divided by
# v0 = 1 + e0 give the slopes of ln v against ln p' that Butterfield's law uses.
DEMO_PARAMETERS = {"M": 1.2, "lambda_": 0.077 / 1.788, "kappa": 0.0066 / 1.788, "nu": 0.3,
                   "p_c": 200.0, "e0": 0.788}
DEMO_P0 = 200.0
DEMO_AXIAL_STRAIN = 0.15
DEMO_INCREMENTS = 300


def summary_rows(result: Any, strains: list[float]) -> list[int]:
    """Rows of the result nearest to the given axial strains (magnitudes)."""
    rows: list[int] = []
    for target in strains:
        i = int(abs(abs(result.eps_a) - target).argmin())
        if not rows or rows[-1] != i:
            rows.append(i)
    return rows


def print_table(result: Any, rows: list[int], out: TextIO) -> None:
    head = f"{'eps_a %':>8} {'p_prime':>10} {'q':>10} {'eps_v %':>8}"
    if result.void_ratio is not None:
        head += f" {'e':>7}"
    for name in result.state_names:
        head += f" {name:>10}"
    print(head, file=out)
    for i in rows:
        line = (f"{100 * result.eps_a[i]:8.2f} {result.p_prime[i]:10.2f} {result.q[i]:10.2f} "
                f"{100 * result.eps_v[i]:8.3f}")
        if result.void_ratio is not None:
            line += f" {result.void_ratio[i]:7.4f}"
        for value in result.state[i]:
            line += f" {value:10.2f}"
        print(line, file=out)


def default_table_strains(limit: float) -> list[float]:
    return [x * limit for x in (0.0, 0.05, 0.1, 0.25, 0.5, 0.75, 1.0)]


def step_end_rows(result: Any, most: int = 11) -> list[int]:
    """The first row and the last row of each step, at most ``most`` of them."""
    step = result.step
    ends = [0] + [i for i in range(1, len(step)) if i == len(step) - 1 or step[i + 1] != step[i]]
    if len(ends) > most:
        stride = (len(ends) - 1) / (most - 1)
        ends = [ends[round(k * stride)] for k in range(most)]
    return ends


def prepare(args: argparse.Namespace, function: Callable[..., Any]) -> tuple[Any, dict]:
    """The model and the start keywords for ``function``, with every check made before the run."""
    model = make_model(args.model, parse_params(args.param))
    apply_settings(model, args.setting)
    check_start(model, args.model, args)
    check_outputs(args)
    return model, start_keywords(function, model, args)


def finish(result: Any, rows: list[int], args: argparse.Namespace, out: TextIO) -> int:
    print(f"{result.name}: {len(result) - 1} increments", file=out)
    print_table(result, rows, out)
    write_outputs(result, args, out)
    return 0


def command_triaxial(args: argparse.Namespace, out: TextIO) -> int:
    if args.cycles:
        function: Callable[..., Any] = element_tests.cyclic_triaxial
        model, start = prepare(args, function)
        result = run_with_progress(
            "triaxial", function, model, amplitude=args.axial_strain, n_cycles=args.cycles,
            drained=args.drained, n_increments=args.increments, **start)
        rows = list(range(0, len(result), max(1, args.increments)))
    else:
        function = element_tests.triaxial
        model, start = prepare(args, function)
        result = run_with_progress(
            "triaxial", function, model, drained=args.drained, compression=not args.extension,
            axial_strain=args.axial_strain, n_increments=args.increments, **start)
        rows = summary_rows(result, default_table_strains(args.axial_strain))
    return finish(result, rows, args, out)


def command_oedometer(args: argparse.Namespace, out: TextIO) -> int:
    model, start = prepare(args, element_tests.oedometer)
    result = run_with_progress("oedometer", element_tests.oedometer, model,
                               axial_stress=args.axial_stress, n_increments=args.increments,
                               **start)
    return finish(result, step_end_rows(result), args, out)


def command_isotropic(args: argparse.Namespace, out: TextIO) -> int:
    model, start = prepare(args, element_tests.isotropic_compression)
    result = run_with_progress("isotropic", element_tests.isotropic_compression, model,
                               p=args.mean_stress, n_increments=args.increments, **start)
    return finish(result, step_end_rows(result), args, out)


def command_simple_shear(args: argparse.Namespace, out: TextIO) -> int:
    if args.cycles:
        function: Callable[..., Any] = element_tests.cyclic_simple_shear
        model, start = prepare(args, function)
        result = run_with_progress(
            "simple shear", function, model, amplitude=args.shear_strain, n_cycles=args.cycles,
            drained=args.drained, n_increments=args.increments, **start)
    else:
        function = element_tests.simple_shear
        model, start = prepare(args, function)
        result = run_with_progress(
            "simple shear", function, model, shear_strain=args.shear_strain,
            drained=args.drained, n_increments=args.increments, **start)
    print(f"{result.name}: {len(result) - 1} increments", file=out)
    step = max(1, (len(result) - 1) // 5)
    print(f"{'gamma %':>8} {'sigma_11':>10} {'tau_12':>10} {'p_prime':>10} {'q':>10}", file=out)
    for i in list(range(0, len(result), step)):
        print(f"{100 * result.strain[i, 3]:8.2f} {result.stress[i, 0]:10.2f} "
              f"{result.stress[i, 3]:10.2f} {result.p_prime[i]:10.2f} {result.q[i]:10.2f}",
              file=out)
    write_outputs(result, args, out)
    return 0


def command_run(args: argparse.Namespace, out: TextIO) -> int:
    try:
        steps = element_tests.read_path(args.path, n_increments=args.increments)
    except OSError as error:
        raise UserError(f"--path {args.path}: cannot read: {error.strerror or error}") from None
    except ValueError as error:
        raise UserError(f"--path {error}") from None
    model, start = prepare(args, element_tests.run)
    name = os.path.splitext(os.path.basename(args.path))[0]
    result = run_with_progress(name, element_tests.run, model, steps, name=name, **start)
    print(f"{len(steps)} rows of {args.path}", file=out)
    return finish(result, step_end_rows(result), args, out)


def command_demo(args: argparse.Namespace, out: TextIO) -> int:
    from .. import models

    folder = args.out
    check_folder(folder, "--out")
    try:
        import matplotlib  # noqa: F401  (the figure is optional here)
        plotting = True
    except ImportError:
        plotting = False
    print("Modified Cam Clay, " + ", ".join(f"{k} = {v:.6g}" for k, v in DEMO_PARAMETERS.items())
          + f"; p0' = {DEMO_P0:g} kPa (normally consolidated)", file=out)
    results = []
    for drained in (True, False):
        model = models.ModifiedCamClay(**DEMO_PARAMETERS)
        result = run_with_progress(
            "drained" if drained else "undrained", element_tests.triaxial, model,
            drained=drained, axial_strain=DEMO_AXIAL_STRAIN, n_increments=args.increments,
            p0=DEMO_P0)
        results.append(result)
        print(f"\n{result.name} to {100 * DEMO_AXIAL_STRAIN:g} % axial strain, "
              f"{args.increments} increments:", file=out)
        print_table(result, summary_rows(result, [0.0, 0.01, 0.02, 0.05, 0.1, 0.15]), out)
    written = []
    for result, stem in zip(results, ("triaxial-drained", "triaxial-undrained")):
        written.append(write_atomically(os.path.join(folder, stem + ".csv"), result.to_csv))
    if plotting:
        written.append(write_atomically(
            os.path.join(folder, "triaxial.png"),
            lambda path: element_tests.plot_results(
                results, path, labels=["drained", "undrained"],
                title="Modified Cam Clay, triaxial compression from p0' = 200 kPa")))
    else:
        print("\nmatplotlib is not installed, so no figure; install it with "
              "pip install 'soilstep[plot]'", file=out)
    print(f"\nwrote {', '.join(os.path.basename(p) for p in written)} to "
          f"{os.path.abspath(folder)}", file=out)
    return 0
