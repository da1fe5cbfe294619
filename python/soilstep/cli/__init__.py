"""The ``soilstep`` command: run element tests on a model from the shell.

    soilstep triaxial --model mcc --param M=1.2 --param lambda_=0.043 --param kappa=0.0037 \\
        --param nu=0.3 --param p_c=200 --p0 200 --drained --axial-strain 0.15 \\
        --increments 300 --csv out.csv --plot out.png
    soilstep oedometer --model mcc ... --sigma-v0 100 --K0 0.6 --axial-stress 800,200
    soilstep triaxial --model mcc ... --p0 100 --consolidate-sigma-v 300 --ocr 2 --undrained
    soilstep run --model mcc ... --p0 100 --path path.csv
    soilstep demo [--out FOLDER]
    soilstep fit study.toml, soilstep sweep study.toml      (see soilstep.cli.studies)

Stresses are in kPa and strains are fractions (0.15 is 15 %), in the options as in the CSV
table; a strain option above 1 is refused.

Exit status: 0 on success; 2 for a mistake in the command line, found before the run (an
unknown model, a missing or invalid parameter, a start stress the model cannot take, an
output path that cannot be written or has the wrong extension), told in one line on standard
error; 1 when the model cannot complete the test or an output cannot be written after the
run, also in one line; 130 when interrupted.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from typing import TextIO

from .. import __version__, element_tests
from .argtypes import (number, number_list, positive_float, positive_int, ratio_at_least_one,
                       strain_fraction)
from .commands import (DEMO_AXIAL_STRAIN, DEMO_INCREMENTS, DEMO_P0, DEMO_PARAMETERS,
                       command_demo, command_isotropic, command_oedometer, command_run,
                       command_simple_shear, command_triaxial, print_table, summary_rows)
from .modelargs import (SHORT_NAMES, UserError, add_start_options, apply_settings,
                        load_model_class, make_model, parse_params, ready_models_text)
from .output import OutputError, ProgressBar, run_with_progress, write_atomically
from .studies import register as register_studies

__all__ = ["main", "build_parser", "load_model_class", "make_model", "parse_params",
           "apply_settings", "UserError", "OutputError", "ProgressBar", "run_with_progress",
           "write_atomically", "print_table", "summary_rows", "SHORT_NAMES",
           "DEMO_PARAMETERS", "DEMO_P0", "DEMO_AXIAL_STRAIN", "DEMO_INCREMENTS"]

EXIT_STATUS = ("exit status: 0 done; 2 a mistake in the command, found before the run;\n"
               "1 the model could not complete the test, or an output could not be written;\n"
               "130 interrupted")

UNITS = ("units: stresses in kPa; strains as fractions (0.15 is 15 %), in the options and in\n"
         "the CSV table (the printed table and the figure show them in %)")


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, not the usage block.
        raise UserError(message)


def _add_consolidation(parser: argparse.ArgumentParser) -> None:
    """Options of a consolidation stage before the shear (multi-stage tests)."""
    group = parser.add_argument_group(
        "consolidation before the shear (one stage, then the shear from where it ends)")
    which = group.add_mutually_exclusive_group()
    which.add_argument("--consolidate-p", type=positive_float, metavar="KPA",
                       help="consolidate isotropically to this mean effective stress p' (kPa)")
    which.add_argument("--consolidate-sigma-v", type=positive_float, metavar="KPA",
                       help="consolidate one-dimensionally (along K0: no lateral strain) to this "
                            "vertical effective stress (kPa)")
    group.add_argument("--ocr", type=ratio_at_least_one, metavar="RATIO",
                       help="overconsolidation ratio (no unit, at least 1): load to RATIO times "
                            "the consolidation stress, then unload to it; default 1")
    group.add_argument("--consolidation-increments", type=positive_int, metavar="N",
                       help="increments per consolidation stage (a count), default 50")


def build_parser() -> argparse.ArgumentParser:
    """The parser of the soilstep command with every subcommand."""
    parser = _Parser(prog="soilstep", description="Run soil constitutive models through "
                     "laboratory element tests.", epilog=EXIT_STATUS,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"soilstep {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    common = _Parser(add_help=False)
    common.add_argument("--model", required=True,
                        help=f"{', '.join(SHORT_NAMES)}, or module:Class (or file.py:Class) "
                             "for your own, compiled or not, or module:function for a "
                             "function that returns a model")
    common.add_argument("--param", action="append", metavar="NAME=VALUE",
                        help="a constructor keyword of the model in its own unit (stresses and "
                             "moduli in kPa, angles in degrees; repeat for each)")
    add_start_options(common, number, positive_float, number_list)
    common.add_argument("--setting", action="append", metavar="NAME=VALUE",
                        help="an integration setting, e.g. STOL=1e-6 (tolerances are relative, "
                             "no unit; repeatable)")
    common.add_argument("--csv", metavar="PATH.csv",
                        help="write the table to this CSV file (strains as fractions, stresses "
                             "in kPa)")
    common.add_argument("--plot", metavar="PATH.png",
                        help="write the figure to this file (.png, .pdf, .svg, ...; needs "
                             "matplotlib)")

    drainage = _Parser(add_help=False)
    group = drainage.add_mutually_exclusive_group()
    group.add_argument("--drained", dest="drained", action="store_true", default=True,
                       help="constant cell pressure / vertical stress (default)")
    group.add_argument("--undrained", dest="drained", action="store_false",
                       help="constant volume")

    epilog = ready_models_text() + "\n\n" + UNITS + "\n\n" + EXIT_STATUS

    def test_parser(name, parents, text):
        return sub.add_parser(name, parents=parents, help=text, description=text, epilog=epilog,
                              formatter_class=argparse.RawDescriptionHelpFormatter)

    p = test_parser("triaxial", [common, drainage], "triaxial test")
    p.add_argument("--axial-strain", type=strain_fraction, metavar="FRACTION",
                   help="axial strain reached, or the cycle amplitude with --cycles, as a "
                        "fraction (0.15 is 15 %%); default 0.15")
    p.add_argument("--extension", action="store_true", help="extension instead of compression")
    p.add_argument("--cycles", type=positive_int, metavar="N",
                   help="cycle +/- the axial strain this many times (a count)")
    p.add_argument("--constant-p", action="store_true",
                   help="drained at constant mean effective stress p': q goes through the "
                        "targets of --q (stress control)")
    p.add_argument("--q", type=number_list, metavar="KPA[,KPA...]",
                   help="deviator stress targets q for --constant-p, in kPa (negative for "
                        "extension)")
    p.add_argument("--increments", type=positive_int, default=100, metavar="N",
                   help="increments (a count; per quarter cycle with --cycles, per target with "
                        "--constant-p), default 100")
    _add_consolidation(p)
    p.set_defaults(handler=command_triaxial)

    p = test_parser("oedometer", [common], "one-dimensional compression")
    p.add_argument("--axial-stress", type=number_list, required=True, metavar="KPA[,KPA...]",
                   help="axial effective stress targets in turn, in kPa, e.g. 800,200 to load "
                        "then unload")
    p.add_argument("--increments", type=positive_int, default=50, metavar="N",
                   help="increments per target (a count), default 50")
    p.set_defaults(handler=command_oedometer)

    p = test_parser("isotropic", [common], "isotropic compression")
    p.add_argument("--mean-stress", type=number_list, required=True, metavar="KPA[,KPA...]",
                   help="mean effective stress targets in turn, in kPa")
    p.add_argument("--increments", type=positive_int, default=50, metavar="N",
                   help="increments per target (a count), default 50")
    p.set_defaults(handler=command_isotropic)

    p = test_parser("simple-shear", [common, drainage], "simple shear test")
    p.add_argument("--shear-strain", type=strain_fraction, metavar="FRACTION",
                   help="engineering shear strain reached, or the cycle amplitude with "
                        "--cycles, as a fraction (0.1 is 10 %%); default 0.1")
    p.add_argument("--cycles", type=positive_int, metavar="N",
                   help="cycle +/- the shear strain this many times (a count)")
    p.add_argument("--increments", type=positive_int, default=100, metavar="N",
                   help="increments (a count; per quarter cycle with --cycles), default 100")
    _add_consolidation(p)
    p.set_defaults(handler=command_simple_shear)

    p = test_parser("run", [common], "a test path from a CSV table")
    p.add_argument("--path", required=True, metavar="FILE.csv",
                   help="the path: a header of controls (eps_11 ... eps_23 strains as fractions "
                        "from the start, or in %% under a line '# strain: %%'; sigma_11 ... "
                        "sigma_23 target stresses in kPa), one row per step end; the normal "
                        "components must each have a column, a shear component without one "
                        "keeps its strain")
    p.add_argument("--increments", type=positive_int, default=1, metavar="N",
                   help="increments per row (a count), default 1 (a column 'increments' "
                        "overrides it row by row)")
    p.set_defaults(handler=command_run)

    p = sub.add_parser("demo", help="drained and undrained triaxial tests of Modified Cam Clay")
    p.add_argument("--out", default="soilstep-demo", metavar="FOLDER",
                   help="folder for the CSV files and the figure, default ./soilstep-demo")
    p.add_argument("--increments", type=positive_int, default=DEMO_INCREMENTS, metavar="N",
                   help=f"increments per test (a count), default {DEMO_INCREMENTS}")
    p.set_defaults(handler=command_demo)

    register_studies(sub)
    return parser


def main(argv: Sequence[str] | None = None, out: TextIO | None = None) -> int:
    """Run the soilstep command; returns the exit status."""
    out = out or sys.stdout
    parser = build_parser()
    try:
        try:
            args = parser.parse_args(argv)
        except SystemExit as done:  # --help and --version
            return done.code if isinstance(done.code, int) else 0
        if args.command is None:
            parser.print_help(out)
            return 2
        return args.handler(args, out)
    except UserError as error:
        print(f"soilstep: error: {error}", file=sys.stderr)
        return 2
    except element_tests.ElementTestError as error:
        print(f"soilstep: error: {error}", file=sys.stderr)
        # Step 0: the start state, which the command line gave.
        return 2 if error.step == 0 else 1
    except OutputError as error:
        print(f"soilstep: error: {error}", file=sys.stderr)
        return 1
    except OSError as error:  # a file of a study, say, that its own checks let through
        name = f" {error.filename}" if error.filename else ""
        print(f"soilstep: error: cannot access{name}: {error.strerror or error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("soilstep: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
