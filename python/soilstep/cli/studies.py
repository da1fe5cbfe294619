"""The ``soilstep fit`` and ``soilstep sweep`` commands: a calibration or a parameter study
described by a TOML file, run on local processes or a Dask cluster.

    soilstep fit examples/calibration/fit.toml [--workers N | --scheduler ADDRESS] [--out DIR]
    soilstep sweep study.toml [--workers N | --scheduler ADDRESS] [--out DIR]

Both files name a model (``model = "mcc"``, ``"module:Class"`` or ``"module:function"``, a
function that returns a model; ``file.py:`` in place of ``module:``), its fixed parameters
(``[fixed]``), optional integration ``settings`` and an ``output`` folder; paths are relative
to the file. A fit lists ``[parameters.NAME]`` tables (``start``, ``lower``, ``upper``,
``log``) and ``[[tests]]`` tables (``data``, ``test``, ``args``, ``columns``, ``weight``,
``x``, ``name``, ``strain_unit``, ``stress``, ``fixed``: parameters of that test alone, such
as its initial void ratio), optionally ``[fit]`` options (``diff_step``,
``max_evaluations``, ``penalty``, and the optimiser's ``ftol``, ``xtol``, ``gtol``). A
sweep lists ``[parameters]`` as value lists (a grid) or ranges ``{lower, upper, n, log}``, a
``[sweep]`` table (``mode = "grid"`` or ``"random"``, ``samples``, ``seed``) and
``[[tests]]`` tables (``test``, ``args``, ``name``).

Every mistake in the file (an unknown key or parameter, a bound that excludes its start
value, a test argument the test does not take or a value out of its range, a setting or
option of the wrong kind, a data file with a missing or non-numeric column, an output folder
that cannot be written, an unreachable scheduler) is reported in one line before any job
runs.

The files of a run are written beside each other in a hidden folder and moved into the
output folder together once all are written, so an earlier run's results stay whole until
then; an interrupted run leaves its files in the subfolder ``interrupted`` instead.
"""

from __future__ import annotations

import csv
import io
import itertools
import math
import os
import sys
import warnings
from collections.abc import Callable, Mapping
from typing import Any, TextIO

import numpy as np

from .. import batch, calibrate, jobs
from ..lab import LabDataError
from .argtypes import positive_int
from .modelargs import UserError, load_model_class
from .output import RunFolder
from .study_checks import (ConfigError, boolean, check_fit_options, check_grid_size,
                           check_settings, check_sweep_options, check_test, check_test_args,
                           number, text, whole)

__all__ = ["register", "load_config", "sweep_parameter_sets", "summary_row"]

_COMMON_KEYS = {"model", "output", "fixed", "settings", "parameters", "tests"}
_FIT_KEYS = _COMMON_KEYS | {"fit"}
_SWEEP_KEYS = _COMMON_KEYS | {"sweep"}
_FIT_TEST_KEYS = {"data", "test", "args", "columns", "weight", "x", "name", "strain_unit",
                  "stress", "fixed"}
_SWEEP_TEST_KEYS = {"test", "args", "name", "stress"}
_PARAMETER_KEYS = {"start", "lower", "upper", "log"}
_FIT_OPTIONS = {"diff_step", "max_evaluations", "penalty", "ftol", "xtol", "gtol"}


def load_config(path: str) -> dict[str, Any]:
    """Read a TOML file; ConfigError naming the file for a missing or malformed one."""
    if sys.version_info >= (3, 11):
        import tomllib
    else:  # pragma: no cover
        import tomli as tomllib
    try:
        with open(path, "rb") as handle:
            return tomllib.load(handle)
    except OSError as error:
        raise ConfigError(f"{path}: cannot read: {error.strerror or error}") from None
    except tomllib.TOMLDecodeError as error:
        raise ConfigError(f"{path}: not valid TOML: {error}") from None


def _check_keys(table: Mapping[str, Any], allowed: set[str], where: str) -> None:
    for key in table:
        if key not in allowed:
            raise ConfigError(f"{where}: unknown key {key!r}; expected one of "
                              f"{', '.join(sorted(allowed))}")


def _table(config: Mapping[str, Any], key: str, where: str) -> dict[str, Any]:
    value = config.get(key, {})
    if not isinstance(value, Mapping):
        raise ConfigError(f"{where}: {key} must be a table")
    return dict(value)


def _model(config: Mapping[str, Any], where: str) -> Any:
    if "model" not in config:
        raise ConfigError(f"{where}: no model (model = \"mcc\", \"module:Class\" or "
                          "\"module:function\")")
    try:
        # where is the study file's path: a file.py it names is next to it
        return load_model_class(str(config["model"]),
                                relative_to=os.path.dirname(os.path.abspath(where)))
    except UserError as error:
        raise ConfigError(f"{where}: {error}") from None


def _tests(config, where, allowed):
    """The [[tests]] tables with their places for messages and their checked args."""
    tests = config.get("tests")
    if not isinstance(tests, list) or not tests or not all(isinstance(t, Mapping) for t in tests):
        raise ConfigError(f"{where}: no [[tests]] tables")
    checked = []
    for i, test in enumerate(tests, start=1):
        place = f"{where}: test {i}"
        _check_keys(test, allowed, place)
        check_test(test, place)
        args = check_test_args(test.get("test", "triaxial"), test.get("args", {}), place)
        checked.append((place, test, args))
    return checked


def _resolve(base: str, path: str) -> str:
    return path if os.path.isabs(path) else os.path.join(base, path)


def _output(config, args, base, default, where):
    """The output folder and how messages name it."""
    if args.out:
        return args.out, "--out"
    return _resolve(base, text(config.get("output", default), where, "output")), \
        f"{where}: output"


def _runner(args) -> batch.Runner:
    try:
        return batch.Runner(args.scheduler, workers=args.workers, timeout=args.connect_timeout)
    except (ConnectionError, ImportError) as error:
        raise ConfigError(str(error)) from None


def _text_writer(content: str) -> Callable[[str], None]:
    def write(path: str) -> None:
        with open(path, "w", encoding="utf-8", newline="") as handle:
            handle.write(content)

    return write


def _interrupted(where: str, what: str, folder: str) -> None:
    print(f"soilstep: interrupted; {what} in {where} (the results in {folder} are those of "
          "the last finished run, if any)", file=sys.stderr)


def _progress(out_is_terminal: bool) -> Any:
    return None if out_is_terminal else False


# ---------------------------------------------------------------------------------------------
# fit


def build_fit(path: str) -> tuple[Any, list[calibrate.Target], list[calibrate.Parameter],
                                  dict[str, Any], dict[str, Any] | None, dict[str, Any], str]:
    """Everything a fit needs from its file, checked: (model, targets, parameters, fixed,
    settings, options, folder of the file)."""
    config = load_config(path)
    where = path
    _check_keys(config, _FIT_KEYS, where)
    model = _model(config, where)
    fixed = _table(config, "fixed", where)
    settings = check_settings(config.get("settings"), model, where)
    options = _table(config, "fit", where)
    _check_keys(options, _FIT_OPTIONS, f"{where}: [fit]")
    options = check_fit_options(options, where)
    specs = _table(config, "parameters", where)
    if not specs:
        raise ConfigError(f"{where}: no [parameters.NAME] table, so nothing to fit")
    parameters = []
    for name, entry in specs.items():
        if not isinstance(entry, Mapping):
            entry = {"start": entry}
        _check_keys(entry, _PARAMETER_KEYS, f"{where}: parameter {name}")
        if "start" not in entry:
            raise ConfigError(f"{where}: parameter {name} has no start value")
        number(entry["start"], f"{where}: parameter {name}", "start")
        for bound in ("lower", "upper"):
            if bound in entry:
                number(entry[bound], f"{where}: parameter {name}", bound, infinite=True)
        if "log" in entry:
            boolean(entry["log"], f"{where}: parameter {name}", "log")
        try:
            parameters.append(calibrate.Parameter(name, **entry))
        except (TypeError, ValueError) as error:
            raise ConfigError(f"{where}: {error}") from None
    base = os.path.dirname(os.path.abspath(path))
    targets = []
    for place, test, args in _tests(config, where, _FIT_TEST_KEYS):
        if "data" not in test:
            raise ConfigError(f"{place} has no data file")
        try:
            targets.append(calibrate.Target(
                _resolve(base, test["data"]), test.get("test", "triaxial"), args,
                columns=test.get("columns"), weight=test.get("weight", 1.0), x=test.get("x"),
                name=test.get("name"), strain_unit=test.get("strain_unit"),
                stress=test.get("stress"), fixed=test.get("fixed")))
        except LabDataError as error:
            raise ConfigError(str(error)) from None
        except (TypeError, ValueError) as error:
            raise ConfigError(f"{place}: {error}") from None
    names = [t.name for t in targets]
    for name in names:
        if names.count(name) > 1:
            raise ConfigError(f"{where}: two tests are named {name!r}; give each a name")
    try:
        calibrate.check_targets(model, {p.name: p.start for p in parameters}, fixed, targets)
    except ValueError as error:
        raise ConfigError(f"{where}: {error}") from None
    return model, targets, parameters, fixed, settings, options, base


def _parameter_table(result: calibrate.CalibrationResult) -> str:
    table = io.StringIO()
    writer = csv.writer(table, lineterminator="\n")
    writer.writerow(["parameter", "start", "fitted", "standard_error"])
    for name in result.names:
        writer.writerow([name, f"{result.start[name]:.10g}", f"{result.parameters[name]:.10g}",
                         f"{result.standard_errors[name]:.4g}"])
    return table.getvalue()


def _write_fit(result: calibrate.CalibrationResult, output: RunFolder, out: TextIO) -> None:
    output.write("report.txt", _text_writer(result.report() + "\n"))
    output.write("parameters.csv", _text_writer(_parameter_table(result)))
    for target, test_result in zip(result.targets, result.results):
        if test_result is None or isinstance(test_result, Exception):
            continue
        output.write(f"model-{target.name}.csv", test_result.to_csv)
    try:
        output.write("fit.png", result.plot)
    except ImportError:
        print("matplotlib is not installed, so no figure; pip install 'soilstep[plot]'",
              file=out)


def command_fit(args: Any, out: TextIO) -> int:
    """Run ``soilstep fit``."""
    try:
        model, targets, parameters, fixed, settings, options, base = build_fit(args.config)
        config = load_config(args.config)
        folder, label = _output(config, args, base, "fit-output", args.config)
        runner = _runner(args)
    except ConfigError as error:
        raise UserError(str(error)) from None
    names = (["report.txt", "parameters.csv"] + [f"model-{t.name}.csv" for t in targets]
             + ["fit.png"])
    with runner, RunFolder(folder, names, label) as output:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", calibrate.CalibrationWarning)
            warnings.simplefilter("always", calibrate.FitWarning)
            try:
                result = calibrate.fit(model, targets, parameters, fixed=fixed,
                                       settings=settings, runner=runner,
                                       progress=_progress(sys.stderr.isatty()), **options)
                status = 0
            except calibrate.CalibrationInterrupted as interrupted:
                result = interrupted.result
                status = 130
            except calibrate.CalibrationError as error:
                # Nothing fitted: no files, and the earlier results stay as they are.
                print(f"soilstep: error: {error}", file=sys.stderr)
                return 1
            failures = [w for w in caught
                        if issubclass(w.category, calibrate.CalibrationWarning)]
            notes = [w for w in caught if issubclass(w.category, calibrate.FitWarning)]
        print(result.report(), file=out)
        for note in notes:
            print(f"warning: {note.message}", file=out)
        if failures:
            print(f"\n{len(failures)} failed evaluations counted as penalties; the first: "
                  f"{failures[0].message}", file=out)
        try:
            _write_fit(result, output, out)
        except KeyboardInterrupt:
            status = 130  # while writing: what is written is kept, as for a run cut short
        if status:
            _interrupted(output.set_aside(), "the best parameter set so far and its files are",
                         output.folder)
            return status
        output.commit()
        print(f"wrote {', '.join(output.written)} to {output.folder}", file=out)
    return status


# ---------------------------------------------------------------------------------------------
# sweep


def sweep_parameter_sets(specs: Mapping[str, Any], mode: str = "grid", samples: int = 0,
                         seed: int | None = None, where: str = "sweep",
                         tests: int = 1) -> list[dict[str, float]]:
    """Parameter sets of a sweep: every combination of the values (grid) or ``samples``
    random draws (random; a range is drawn uniformly, in the logarithm when ``log``).

    ConfigError for a value that is not a number, and for a sweep of more jobs (sets times
    ``tests``) than it can hold, before any set is made."""
    axes: dict[str, Any] = {}
    for name, entry in specs.items():
        place = f"{where}: parameter {name}"
        if isinstance(entry, (list, tuple)):
            if not entry:
                raise ConfigError(f"{where}: parameter {name} has no values")
            axes[name] = [number(v, place, "each value") for v in entry]
        elif isinstance(entry, Mapping):
            _check_keys(entry, {"lower", "upper", "n", "log"}, place)
            for bound in ("lower", "upper"):
                if bound not in entry:
                    raise ConfigError(f"{where}: parameter {name} has no {bound}")
            lower, upper = number(entry["lower"], place, "lower"), \
                number(entry["upper"], place, "upper")
            log = boolean(entry.get("log", False), place, "log")
            if not lower < upper or (log and lower <= 0):
                raise ConfigError(f"{where}: parameter {name}: the range [{lower:g}, "
                                  f"{upper:g}] is empty" + (" or not positive" if log else ""))
            n = whole(entry["n"], place, "n", least=0) if "n" in entry else 0
            axes[name] = (lower, upper, n, log)
        else:
            axes[name] = [number(entry, place, "its value")]
    if mode == "grid":
        for name, axis in axes.items():
            if isinstance(axis, tuple) and axis[2] < 2:
                raise ConfigError(f"{where}: parameter {name}: a grid range needs n >= 2")
        check_grid_size(math.prod(a[2] if isinstance(a, tuple) else len(a)
                                  for a in axes.values()), tests, where)
        lists = []
        for axis in axes.values():
            if isinstance(axis, tuple):
                lower, upper, n, log = axis
                axis = list(np.geomspace(lower, upper, n) if log else np.linspace(lower, upper, n))
            lists.append([float(v) for v in axis])
        return [dict(zip(axes, combo)) for combo in itertools.product(*lists)]
    if mode == "random":
        if samples < 1:
            raise ConfigError(f"{where}: a random sweep needs samples >= 1")
        check_grid_size(samples, tests, where)
        rng = np.random.default_rng(seed)
        sets = []
        for _ in range(samples):
            values = {}
            for name, axis in axes.items():
                if isinstance(axis, tuple):
                    lower, upper, _, log = axis
                    values[name] = float(math.exp(rng.uniform(math.log(lower), math.log(upper)))
                                         if log else rng.uniform(lower, upper))
                else:
                    values[name] = float(axis[rng.integers(len(axis))])
            sets.append(values)
        return sets
    raise ConfigError(f"{where}: mode must be 'grid' or 'random', got {mode!r}")


def summary_row(result: Any) -> dict[str, float]:
    """Summary values of a test: its last row's strains, stresses and state, and the largest
    deviator stress."""
    from ..lab import model_columns

    columns = model_columns(result)
    row = {f"final_{k}": float(columns[k][-1]) for k in ("eps_a", "eps_v", "p_prime", "q", "e")
           if k in columns}
    for name in result.state_names:
        row[f"final_{name}"] = float(columns[name][-1])
    row["max_q"] = float(np.max(columns["q"]))
    row["increments"] = len(result) - 1
    return row


def _summary_table(labels: list[tuple[int, str, dict[str, float]]],
                   results: list[Any]) -> str:
    rows = []
    for (k, name, values), result in zip(labels, results):
        row: dict[str, Any] = {"set": k, "test": name, **values}
        if result is None:
            row["status"] = "not run"
        elif isinstance(result, Exception):
            row["status"] = f"failed: {result}"
        else:
            row["status"] = "ok"
            row.update(summary_row(result))
        rows.append(row)
    header: list[str] = []
    for row in rows:
        header += [key for key in row if key not in header]
    table = io.StringIO()
    writer = csv.DictWriter(table, fieldnames=header, lineterminator="\n")
    writer.writeheader()
    for row in rows:
        writer.writerow({k: (f"{v:.10g}" if isinstance(v, float) else v) for k, v in row.items()})
    return table.getvalue()


def command_sweep(args: Any, out: TextIO) -> int:
    """Run ``soilstep sweep``."""
    path = args.config
    try:
        config = load_config(path)
        _check_keys(config, _SWEEP_KEYS, path)
        model = _model(config, path)
        fixed = _table(config, "fixed", path)
        settings = check_settings(config.get("settings"), model, path)
        options = _table(config, "sweep", path)
        _check_keys(options, {"mode", "samples", "seed"}, f"{path}: [sweep]")
        mode, samples, seed = check_sweep_options(options, path)
        specs = _table(config, "parameters", path)
        if not specs:
            raise ConfigError(f"{path}: no [parameters] to sweep")
        try:
            calibrate.check_parameters(model, list(specs), fixed)
        except ValueError as error:
            raise ConfigError(f"{path}: {error}") from None
        base = os.path.dirname(os.path.abspath(path))
        tests = _tests(config, path, _SWEEP_TEST_KEYS)
        sets = sweep_parameter_sets(specs, mode, samples, seed, path, tests=len(tests))
        batch_jobs, labels = [], []
        for k, values in enumerate(sets):
            for i, (place, test, test_args) in enumerate(tests, start=1):
                name = str(test.get("name", f"test{i}"))
                try:
                    batch_jobs.append(jobs.Job(model, {**fixed, **values},
                                               test=test.get("test", "triaxial"),
                                               test_args=test_args, stress=test.get("stress"),
                                               settings=settings, name=name))
                except (TypeError, ValueError) as error:
                    raise ConfigError(f"{place}: {error}") from None
                labels.append((k, name, values))
        folder, label = _output(config, args, base, "sweep-output", path)
        runner = _runner(args)
    except ConfigError as error:
        raise UserError(str(error)) from None
    status = 0
    with runner, RunFolder(folder, ["summary.csv"], label) as output:
        print(f"sweep: {len(sets)} parameter sets x {len(tests)} tests = {len(batch_jobs)} jobs "
              f"on {runner.where}", file=out)
        try:
            results = runner.run(batch_jobs, progress=_progress(sys.stderr.isatty()),
                                 label="sweep")
        except batch.BatchInterrupted as interrupted:
            results = interrupted.results
            status = 130
        done = sum(r is not None for r in results)
        failed = [(label_, r) for label_, r in zip(labels, results) if isinstance(r, Exception)]
        if not status and len(failed) == len(results):
            # Nothing to summarise: an earlier summary stays as it is.
            (k, name, _), first = failed[0]
            print(f"soilstep: error: all {len(results)} jobs of the sweep failed; the first "
                  f"(set {k}, {name}): {type(first).__name__}: {first}", file=sys.stderr)
            return 1
        try:
            output.write("summary.csv", _text_writer(_summary_table(labels, results)))
        except KeyboardInterrupt:
            status = 130
        if status:
            where = output.set_aside()
            _interrupted(where, f"the summary of the {done} finished jobs is", output.folder)
            return status
        output.commit()
        print(f"{done} of {len(results)} jobs finished, {len(failed)} failed; summary: "
              f"{os.path.join(output.folder, 'summary.csv')}", file=out)
    return status


# ---------------------------------------------------------------------------------------------
# Registration in the soilstep command


def register(subparsers: Any, handler_key: str = "handler") -> None:
    """Add the ``fit`` and ``sweep`` subcommands to the soilstep command's subparsers."""
    commands: dict[str, tuple[str, Callable[[Any, TextIO], int]]] = {
        "fit": ("fit model parameters to lab data (a TOML file)", command_fit),
        "sweep": ("run tests over a grid or random sample of parameters (a TOML file)",
                  command_sweep),
    }
    for name, (text, handler) in commands.items():
        p = subparsers.add_parser(name, help=text, description=text)
        p.add_argument("config", metavar="CONFIG.toml", help="the study file")
        where = p.add_mutually_exclusive_group()
        where.add_argument("--workers", type=positive_int, metavar="N",
                           help="local worker processes, a count (default: one per core)")
        where.add_argument("--scheduler", metavar="ADDRESS",
                           help="address of a Dask scheduler, e.g. tcp://host:8786")
        p.add_argument("--connect-timeout", type=float, default=10.0, metavar="SECONDS",
                       help="how long to wait for the Dask scheduler, in seconds, default 10")
        p.add_argument("--out", metavar="FOLDER",
                       help="output folder (default: the file's output, beside the file)")
        p.set_defaults(**{handler_key: handler})
