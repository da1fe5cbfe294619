"""The ``soilstep`` command: run element tests on a model from the shell.

    soilstep triaxial --model mcc --param M=1.2 --param lambda_=0.043 --param kappa=0.0037 \\
        --param nu=0.3 --param p_c=200 --p0 200 --drained --axial-strain 0.15 \\
        --increments 300 --csv out.csv --plot out.png
    soilstep oedometer --model mcc ... --p0 100 --axial-stress 800,200
    soilstep demo [--out FOLDER]

A user mistake (unknown model, missing or invalid parameter, a test that cannot be completed)
ends with a one-line message on standard error and a non-zero exit status.
"""

from __future__ import annotations

import argparse
import importlib
import importlib.util
import inspect
import math
import os
import sys
import time
from collections.abc import Sequence
from typing import TextIO

from . import element_tests

SHORT_NAMES = {
    "linear-elastic": "LinearElastic",
    "von-mises": "VonMises",
    "drucker-prager": "DruckerPrager",
    "mcc": "ModifiedCamClay",
}

# Modified Cam Clay with a published parameter set: e-ln p' slopes 0.077 and 0.0066 divided by
# v0 = 1 + e0 give the slopes of ln v against ln p' that Butterfield's law uses.
DEMO_PARAMETERS = {"M": 1.2, "lambda_": 0.077 / 1.788, "kappa": 0.0066 / 1.788, "nu": 0.3,
                   "p_c": 200.0, "e0": 0.788}
DEMO_P0 = 200.0
DEMO_AXIAL_STRAIN = 0.15
DEMO_INCREMENTS = 300


class UserError(Exception):
    """A mistake in the command line: reported in one line, exit status 2."""


# ---------------------------------------------------------------------------------------------
# Models and parameters


def load_model_class(name):
    if name in SHORT_NAMES:
        from . import models
        return getattr(models, SHORT_NAMES[name])
    if ":" not in name:
        raise UserError(f"unknown model {name!r}; use one of {', '.join(SHORT_NAMES)} "
                        "or module:Class for your own")
    module_name, _, class_name = name.rpartition(":")
    try:
        if module_name.endswith(".py"):
            if not os.path.isfile(module_name):
                raise UserError(f"no file {module_name!r} for model {name!r}")
            found = importlib.util.spec_from_file_location(
                os.path.splitext(os.path.basename(module_name))[0], module_name)
            module = importlib.util.module_from_spec(found)
            found.loader.exec_module(module)
        else:
            # A model module next to the user, as with python -m.
            if os.getcwd() not in sys.path and "" not in sys.path:
                sys.path.insert(0, os.getcwd())
            module = importlib.import_module(module_name)
    except UserError:
        raise
    except ImportError as error:
        raise UserError(f"cannot import {module_name!r} for model {name!r}: {error}") from None
    except Exception as error:
        raise UserError(f"importing {module_name!r} failed: {type(error).__name__}: {error}") \
            from None
    cls = getattr(module, class_name, None)
    if not inspect.isclass(cls):
        raise UserError(f"module {module_name!r} has no class {class_name!r}")
    return cls


def parse_params(items):
    params = {}
    for item in items or []:
        name, sep, text = item.partition("=")
        name = name.strip()
        if not sep or not name.isidentifier():
            raise UserError(f"--param {item!r}: expected NAME=VALUE")
        if name in params:
            raise UserError(f"--param {name} is given twice")
        text = text.strip()
        if text.lower() == "none":
            params[name] = None
            continue
        try:
            value = float(text)
        except ValueError:
            raise UserError(f"--param {name}={text!r}: not a number") from None
        if not math.isfinite(value):
            raise UserError(f"--param {name}={text}: not a finite number")
        params[name] = value
    return params


def make_model(name, params):
    cls = load_model_class(name)
    try:
        signature = inspect.signature(cls.__init__)
    except (TypeError, ValueError):
        signature = None
    if signature is not None:
        accepted = [p for p in list(signature.parameters.values())[1:]
                    if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
        takes_any = any(p.kind == p.VAR_KEYWORD for p in signature.parameters.values())
        names = [p.name for p in accepted]
        unknown = [n for n in params if n not in names]
        if unknown and not takes_any:
            raise UserError(f"model {name} has no parameter {', '.join(unknown)}; its parameters "
                            f"are {', '.join(names) or 'none'}")
        missing = [p.name for p in accepted if p.default is p.empty and p.name not in params]
        if missing:
            raise UserError(f"model {name} needs --param for {', '.join(missing)}")
    try:
        model = cls(**params)
    except (TypeError, ValueError) as error:
        raise UserError(f"invalid parameters for model {name}: {error}") from None
    return model


def apply_settings(model, items):
    if not items:
        return
    if not hasattr(model, "settings"):
        raise UserError("--setting applies to elastoplastic models only")
    settings = model.settings
    for item in items:
        name, sep, text = item.partition("=")
        if not sep or not hasattr(settings, name):
            raise UserError(f"--setting {item!r}: expected NAME=VALUE with NAME one of "
                            "FTOL, LTOL, STOL, EPS, DT_MIN, MAXITS_YSC, MAXITS_YSI, NSUB")
        try:
            value = int(text) if isinstance(getattr(settings, name), int) else float(text)
            setattr(settings, name, value)
        except (TypeError, ValueError):
            raise UserError(f"--setting {name}={text!r}: not a valid value") from None
    model.settings = settings


# ---------------------------------------------------------------------------------------------
# Progress and output


class ProgressBar:
    """A one-line bar on standard error, drawn only on a terminal and only once a run has taken
    more than half a second."""

    def __init__(self, label, stream=None, delay=0.5):
        self.stream = stream or sys.stderr
        self.enabled = hasattr(self.stream, "isatty") and self.stream.isatty()
        self.label = label
        self.start = time.perf_counter()
        self.delay = delay
        self.drawn = False
        self.last = 0.0

    def __call__(self, done, total):
        if not self.enabled:
            return
        now = time.perf_counter()
        if now - self.start < self.delay or (now - self.last < 0.1 and done < total):
            return
        self.last = now
        width = 30
        filled = int(width * done / total)
        self.stream.write(f"\r{self.label} [{'#' * filled}{'.' * (width - filled)}] "
                          f"{done}/{total}")
        self.stream.flush()
        self.drawn = True

    def close(self):
        if self.drawn:
            self.stream.write("\n")
            self.stream.flush()


def run_with_progress(label, function, *args, **kwargs):
    bar = ProgressBar(label)
    try:
        return function(*args, progress=bar, **kwargs)
    finally:
        bar.close()


def summary_rows(result, strains):
    """Rows of the result nearest to the given axial strains (magnitudes)."""
    rows = []
    for target in strains:
        i = int(abs(abs(result.eps_a) - target).argmin())
        if not rows or rows[-1] != i:
            rows.append(i)
    return rows


def print_table(result, rows, out):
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


def write_outputs(result, args, out):
    if args.csv:
        result.to_csv(args.csv)
        print(f"table: {args.csv}", file=out)
    if args.plot:
        try:
            result.plot(args.plot)
        except ImportError as error:
            raise UserError(str(error)) from None
        print(f"figure: {args.plot}", file=out)


def default_table_strains(limit):
    return [x * limit for x in (0.0, 0.05, 0.1, 0.25, 0.5, 0.75, 1.0)]


# ---------------------------------------------------------------------------------------------
# Subcommands


def model_from_args(args):
    model = make_model(args.model, parse_params(args.param))
    apply_settings(model, args.setting)
    return model


def command_triaxial(args, out):
    model = model_from_args(args)
    if args.cycles:
        result = run_with_progress(
            "triaxial", element_tests.cyclic_triaxial, model, amplitude=args.axial_strain,
            n_cycles=args.cycles, drained=args.drained, n_increments=args.increments, p0=args.p0)
    else:
        result = run_with_progress(
            "triaxial", element_tests.triaxial, model, drained=args.drained,
            compression=not args.extension, axial_strain=args.axial_strain,
            n_increments=args.increments, p0=args.p0)
    print(f"{result.name}: {len(result) - 1} increments", file=out)
    if args.cycles:
        rows = list(range(0, len(result), max(1, args.increments)))
    else:
        rows = summary_rows(result, default_table_strains(args.axial_strain))
    print_table(result, rows, out)
    write_outputs(result, args, out)
    return 0


def command_oedometer(args, out):
    model = model_from_args(args)
    result = run_with_progress("oedometer", element_tests.oedometer, model,
                               axial_stress=args.axial_stress, n_increments=args.increments,
                               p0=args.p0)
    print(f"{result.name}: {len(result) - 1} increments", file=out)
    rows = [0] + [i for i in range(1, len(result)) if i % args.increments == 0]
    print_table(result, rows, out)
    write_outputs(result, args, out)
    return 0


def command_isotropic(args, out):
    model = model_from_args(args)
    result = run_with_progress("isotropic", element_tests.isotropic_compression, model,
                               p=args.mean_stress, n_increments=args.increments, p0=args.p0)
    print(f"{result.name}: {len(result) - 1} increments", file=out)
    rows = [0] + [i for i in range(1, len(result)) if i % args.increments == 0]
    print_table(result, rows, out)
    write_outputs(result, args, out)
    return 0


def command_simple_shear(args, out):
    model = model_from_args(args)
    if args.cycles:
        result = run_with_progress(
            "simple shear", element_tests.cyclic_simple_shear, model, amplitude=args.shear_strain,
            n_cycles=args.cycles, drained=args.drained, n_increments=args.increments, p0=args.p0)
    else:
        result = run_with_progress(
            "simple shear", element_tests.simple_shear, model, shear_strain=args.shear_strain,
            drained=args.drained, n_increments=args.increments, p0=args.p0)
    print(f"{result.name}: {len(result) - 1} increments", file=out)
    step = max(1, (len(result) - 1) // 5)
    print(f"{'gamma %':>8} {'sigma_11':>10} {'tau_12':>10} {'p_prime':>10} {'q':>10}", file=out)
    for i in list(range(0, len(result), step)):
        print(f"{100 * result.strain[i, 3]:8.2f} {result.stress[i, 0]:10.2f} "
              f"{result.stress[i, 3]:10.2f} {result.p_prime[i]:10.2f} {result.q[i]:10.2f}",
              file=out)
    write_outputs(result, args, out)
    return 0


def command_demo(args, out):
    from . import models

    folder = args.out
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        raise UserError(f"cannot create {folder!r}: {error.strerror}") from None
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
        written.append(result.to_csv(os.path.join(folder, stem + ".csv")))
    try:
        written.append(element_tests.plot_results(
            results, os.path.join(folder, "triaxial.png"), labels=["drained", "undrained"],
            title="Modified Cam Clay, triaxial compression from p0' = 200 kPa"))
    except ImportError:
        print("\nmatplotlib is not installed, so no figure; install it with "
              "pip install 'soilstep[plot]'", file=out)
    print(f"\nwrote {', '.join(os.path.basename(p) for p in written)} to "
          f"{os.path.abspath(folder)}", file=out)
    return 0


# ---------------------------------------------------------------------------------------------
# Argument parsing


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, not the usage block.
        raise UserError(message)


def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def positive_float(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text}")
    return value


def number(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"{text!r} is not a finite number")
    return value


def number_list(text):
    try:
        values = [float(x) for x in text.split(",") if x.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a comma-separated list of numbers") \
            from None
    if not values or not all(math.isfinite(v) for v in values):
        raise argparse.ArgumentTypeError(f"{text!r} is not a comma-separated list of numbers")
    return values


def build_parser():
    parser = _Parser(prog="soilstep", description="Run soil constitutive models through "
                     "laboratory element tests.")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    common = _Parser(add_help=False)
    common.add_argument("--model", required=True,
                        help=f"{', '.join(SHORT_NAMES)}, or module:Class (or file.py:Class)")
    common.add_argument("--param", action="append", metavar="NAME=VALUE",
                        help="a constructor keyword of the model (repeat for each)")
    common.add_argument("--p0", type=number, help="initial isotropic effective stress (kPa)")
    common.add_argument("--setting", action="append", metavar="NAME=VALUE",
                        help="an integration setting, e.g. STOL=1e-6 (repeatable)")
    common.add_argument("--csv", metavar="PATH", help="write the table to this CSV file")
    common.add_argument("--plot", metavar="PATH", help="write the figure to this PNG file")

    drainage = _Parser(add_help=False)
    group = drainage.add_mutually_exclusive_group()
    group.add_argument("--drained", dest="drained", action="store_true", default=True,
                       help="constant cell pressure / vertical stress (default)")
    group.add_argument("--undrained", dest="drained", action="store_false",
                       help="constant volume")

    p = sub.add_parser("triaxial", parents=[common, drainage], help="triaxial test")
    p.add_argument("--axial-strain", type=positive_float, default=0.15,
                   help="axial strain reached (or cycle amplitude), default 0.15")
    p.add_argument("--extension", action="store_true", help="extension instead of compression")
    p.add_argument("--cycles", type=positive_int, help="cycle +/- the axial strain this many times")
    p.add_argument("--increments", type=positive_int, default=100,
                   help="increments (per quarter cycle with --cycles), default 100")
    p.set_defaults(handler=command_triaxial)

    p = sub.add_parser("oedometer", parents=[common], help="one-dimensional compression")
    p.add_argument("--axial-stress", type=number_list, required=True, metavar="S1[,S2...]",
                   help="axial stress targets in turn, e.g. 800,200 to load then unload")
    p.add_argument("--increments", type=positive_int, default=50,
                   help="increments per target, default 50")
    p.set_defaults(handler=command_oedometer)

    p = sub.add_parser("isotropic", parents=[common], help="isotropic compression")
    p.add_argument("--mean-stress", type=number_list, required=True, metavar="P1[,P2...]",
                   help="mean stress targets in turn")
    p.add_argument("--increments", type=positive_int, default=50,
                   help="increments per target, default 50")
    p.set_defaults(handler=command_isotropic)

    p = sub.add_parser("simple-shear", parents=[common, drainage], help="simple shear test")
    p.add_argument("--shear-strain", type=positive_float, default=0.1,
                   help="engineering shear strain reached (or cycle amplitude), default 0.1")
    p.add_argument("--cycles", type=positive_int, help="cycle +/- the shear strain this many times")
    p.add_argument("--increments", type=positive_int, default=100,
                   help="increments (per quarter cycle with --cycles), default 100")
    p.set_defaults(handler=command_simple_shear)

    p = sub.add_parser("demo", help="drained and undrained triaxial tests of Modified Cam Clay")
    p.add_argument("--out", default="soilstep-demo", metavar="FOLDER",
                   help="folder for the CSV files and the figure, default ./soilstep-demo")
    p.add_argument("--increments", type=positive_int, default=DEMO_INCREMENTS,
                   help=f"increments per test, default {DEMO_INCREMENTS}")
    p.set_defaults(handler=command_demo)

    from . import studies  # fit and sweep

    studies.register(sub)
    return parser


def main(argv: Sequence[str] | None = None, out: TextIO | None = None) -> int:
    out = out or sys.stdout
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        if args.command is None:
            parser.print_help(out)
            return 2
        return args.handler(args, out)
    except UserError as error:
        print(f"soilstep: error: {error}", file=sys.stderr)
        return 2
    except element_tests.ElementTestError as error:
        print(f"soilstep: error: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        name = f" {error.filename!r}" if error.filename else ""
        print(f"soilstep: error: cannot write{name}: {error.strerror or error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("soilstep: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
