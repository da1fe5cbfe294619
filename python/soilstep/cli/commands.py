"""The element-test subcommands of the ``soilstep`` command: each checks everything it can
before the run (model, parameters, start stress, output paths), runs the test with a progress
bar, prints a short table and writes the outputs."""

from __future__ import annotations

import argparse
import os
from typing import Any, Callable, TextIO

import numpy as np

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

DEFAULT_AXIAL_STRAIN = 0.15
DEFAULT_SHEAR_STRAIN = 0.1


def summary_rows(result: Any, strains: list[float], column: str = "eps_a") -> list[int]:
    """Rows of the result nearest to the given strains (magnitudes, of ``column``, counted
    from the start of the shear), after the rows of the stages before it."""
    start = result.shear_start
    rows = before_shear(result)
    values = np.asarray(result.columns()[column])
    shear = np.abs(values[start:] - values[start])
    for target in strains:
        i = start + int(np.abs(shear - target).argmin())
        if not rows or rows[-1] != i:
            rows.append(i)
    return rows


# The printed table's columns: heading, column of result.columns(), format; strains in %.
_TABLE = [("stage", "stage", "{:5d}"),
          ("gamma (%)", "gamma", "{:9.3f}"),
          ("eps_a (%)", "eps_a", "{:9.3f}"),
          ("sigma'_v (kPa)", "sigma_v", "{:14.2f}"),
          ("tau (kPa)", "tau", "{:10.2f}"),
          ("p' (kPa)", "p_prime", "{:10.2f}"),
          ("q (kPa)", "q", "{:10.2f}"),
          ("eps_v (%)", "eps_v", "{:9.3f}"),
          ("e", "e", "{:7.4f}"),
          ("du (kPa)", "delta_u", "{:10.2f}")]
_PERCENT = {"gamma", "eps_a", "eps_v"}


def print_table(result: Any, rows: list[int], out: TextIO) -> None:
    """The rows of a result as a table with the units in its headings: strains in %,
    stresses in kPa, du the excess pore pressure of an undrained test; the state variables
    to 4 significant digits."""
    columns = result.columns()
    shown = [(head, columns[name], fmt, name in _PERCENT) for head, name, fmt in _TABLE
             if name in columns and not (name == "eps_a" and "gamma" in columns)]
    widths = [max(len(head), len(fmt.format(0))) for head, _, fmt, _ in shown]
    heads = [head.rjust(w) for (head, *_), w in zip(shown, widths)]
    state_width = [max(len(name), 10) for name in result.state_names]
    heads += [name.rjust(w) for name, w in zip(result.state_names, state_width)]
    print(" ".join(heads), file=out)
    for i in rows:
        cells = [fmt.format(int(values[i]) if name == "stage" else
                            (100.0 * values[i] if percent else values[i])).rjust(w)
                 for (name, values, fmt, percent), w in zip(shown, widths)]
        cells += [f"{value:.4g}".rjust(w) for value, w in zip(result.state[i], state_width)]
        print(" ".join(cells), file=out)


def before_shear(result: Any) -> list[int]:
    """The first row and the end of each stage before the shear of a multi-stage test (none
    for a test of one stage)."""
    start, step = result.shear_start, result.step
    return [i for i in range(start) if i == 0 or step[i + 1] != step[i]]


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
    if result.stages:
        print("stages: " + ", ".join(f"{k} {name}" for k, name in
                                     enumerate(result.stages, start=1)), file=out)
    print_table(result, rows, out)
    indices = result.compression_indices()
    if indices is not None:
        print_indices(indices, out)
    write_outputs(result, args, out)
    return 0


def print_indices(indices: Any, out: TextIO) -> None:
    """The compression and swelling indices of an oedometer test, with the sigma'_v ranges
    they were read over."""
    names = (("compression ratio CR", "swelling ratio SR") if indices.strain_based
             else ("compression index Cc", "swelling index Cs"))
    for name, value, span in ((names[0], indices.Cc, indices.Cc_range),
                              (names[1], indices.Cs, indices.Cs_range)):
        if value is not None:
            print(f"{name} = {value:.4g} (sigma'_v {span[0]:.4g} to {span[1]:.4g} kPa)",
                  file=out)


def _consolidation(args: argparse.Namespace) -> dict[str, Any] | None:
    """The keywords of element_tests.consolidated that the consolidation options give, or None
    without a consolidation stage."""
    if args.consolidate_p is None and args.consolidate_sigma_v is None:
        for option, value in (("--ocr", args.ocr),
                              ("--consolidation-increments", args.consolidation_increments)):
            if value is not None:
                raise UserError(f"{option} goes with --consolidate-p or --consolidate-sigma-v")
        return None
    return {"p": args.consolidate_p, "sigma_v": args.consolidate_sigma_v,
            "ocr": 1.0 if args.ocr is None else args.ocr,
            "n_consolidation": args.consolidation_increments or 50}


def _shear(label: str, function: Callable[..., Any], args: argparse.Namespace,
           **keywords: Any) -> Any:
    """Run a ready shear test, after a consolidation stage where the options ask for one."""
    consolidation = _consolidation(args)
    if consolidation is None:
        model, start = prepare(args, function)
        return run_with_progress(label, function, model, **keywords, **start)
    model, start = prepare(args, element_tests.consolidated)
    return run_with_progress(label, element_tests.consolidated, model, function,
                             **consolidation, **start, **keywords)


def _check_constant_p(args: argparse.Namespace) -> None:
    if not args.constant_p:
        if args.q is not None:
            raise UserError("--q goes with --constant-p")
        return
    if args.q is None:
        raise UserError("--constant-p needs --q, the deviator stress targets in kPa")
    for option, given in (("--undrained", not args.drained), ("--cycles", args.cycles),
                          ("--extension", args.extension),
                          ("--axial-strain", args.axial_strain is not None)):
        if given:
            raise UserError(f"--constant-p is a drained test under stress control: {option} "
                            "does not go with it (a negative --q is extension)")


def command_triaxial(args: argparse.Namespace, out: TextIO) -> int:
    _check_constant_p(args)
    axial_strain = DEFAULT_AXIAL_STRAIN if args.axial_strain is None else args.axial_strain
    if args.constant_p:
        result = _shear("triaxial", element_tests.triaxial_constant_p, args, q=args.q,
                        n_increments=args.increments)
        rows = summary_rows(result, default_table_strains(
            float(np.max(np.abs(result.eps_a[result.shear_start:]
                                - result.eps_a[result.shear_start])))))
    elif args.cycles:
        result = _shear("triaxial", element_tests.cyclic_triaxial, args, amplitude=axial_strain,
                        n_cycles=args.cycles, drained=args.drained,
                        n_increments=args.increments)
        rows = _cycle_rows(result, args.increments)
    else:
        result = _shear("triaxial", element_tests.triaxial, args, drained=args.drained,
                        compression=not args.extension, axial_strain=axial_strain,
                        n_increments=args.increments)
        rows = summary_rows(result, default_table_strains(axial_strain))
    return finish(result, rows, args, out)


def _cycle_rows(result: Any, increments: int) -> list[int]:
    return before_shear(result) + list(range(result.shear_start, len(result),
                                             max(1, increments)))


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
    shear_strain = DEFAULT_SHEAR_STRAIN if args.shear_strain is None else args.shear_strain
    if args.cycles:
        result = _shear("simple shear", element_tests.cyclic_simple_shear, args,
                        amplitude=shear_strain, n_cycles=args.cycles, drained=args.drained,
                        n_increments=args.increments)
        rows = _cycle_rows(result, args.increments)
    else:
        result = _shear("simple shear", element_tests.simple_shear, args,
                        shear_strain=shear_strain, drained=args.drained,
                        n_increments=args.increments)
        rows = summary_rows(result, default_table_strains(shear_strain), "gamma")
    return finish(result, rows, args, out)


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
