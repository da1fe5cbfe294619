"""The ``soilstep fit`` and ``soilstep sweep`` commands: a calibration or a parameter study
described by a TOML file, run on local processes or a Dask cluster.

    soilstep fit examples/calibration/fit.toml [--workers N | --scheduler ADDRESS] [--out DIR]
    soilstep sweep study.toml [--workers N | --scheduler ADDRESS] [--out DIR]

Both files name a model (``model = "mcc"`` or ``"module:Class"``), its fixed parameters
(``[fixed]``), optional integration ``settings`` and an ``output`` folder; paths are relative
to the file. A fit lists ``[parameters.NAME]`` tables (``start``, ``lower``, ``upper``,
``log``) and ``[[tests]]`` tables (``data``, ``test``, ``args``, ``columns``, ``weight``,
``x``, ``name``, ``strain_unit``, ``stress``), optionally ``[fit]`` options (``diff_step``,
``max_evaluations``, ``penalty``). A sweep lists ``[parameters]`` as value lists (a grid) or
ranges ``{lower, upper, n, log}``, a ``[sweep]`` table (``mode = "grid"`` or ``"random"``,
``samples``, ``seed``) and ``[[tests]]`` tables (``test``, ``args``, ``name``).

Every mistake in the file (an unknown key or parameter, a bound that excludes its start
value, a data file with a missing or non-numeric column, an unreachable scheduler) is
reported in one line before any job runs.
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

from . import batch, calibrate, jobs
from .lab import LabDataError

__all__ = ["register", "load_config", "sweep_parameter_sets", "summary_row"]

_COMMON_KEYS = {"model", "output", "fixed", "settings", "parameters", "tests"}
_FIT_KEYS = _COMMON_KEYS | {"fit"}
_SWEEP_KEYS = _COMMON_KEYS | {"sweep"}
_FIT_TEST_KEYS = {"data", "test", "args", "columns", "weight", "x", "name", "strain_unit",
                  "stress"}
_SWEEP_TEST_KEYS = {"test", "args", "name", "stress"}
_PARAMETER_KEYS = {"start", "lower", "upper", "log"}
_FIT_OPTIONS = {"diff_step", "max_evaluations", "penalty"}


class ConfigError(ValueError):
    """A mistake in a study file; the message names the file and the item."""


def _user_error(message: str) -> Exception:
    from .cli import UserError

    return UserError(message)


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
    from .cli import UserError, load_model_class

    if "model" not in config:
        raise ConfigError(f"{where}: no model (model = \"mcc\" or \"module:Class\")")
    try:
        # where is the study file's path: a file.py it names is next to it
        return load_model_class(str(config["model"]),
                                relative_to=os.path.dirname(os.path.abspath(where)))
    except UserError as error:
        raise ConfigError(f"{where}: {error}") from None


def _tests(config, where, allowed):
    tests = config.get("tests")
    if not isinstance(tests, list) or not tests or not all(isinstance(t, Mapping) for t in tests):
        raise ConfigError(f"{where}: no [[tests]] tables")
    for i, test in enumerate(tests, start=1):
        _check_keys(test, allowed, f"{where}: test {i}")
    return tests


def _resolve(base: str, path: str) -> str:
    return path if os.path.isabs(path) else os.path.join(base, path)


def _output(config, args, base, default):
    if args.out:
        return args.out
    return _resolve(base, str(config.get("output", default)))


def _runner(args) -> batch.Runner:
    try:
        return batch.Runner(args.scheduler, workers=args.workers, timeout=args.connect_timeout)
    except (ConnectionError, ImportError) as error:
        raise ConfigError(str(error)) from None


def _write(path: str, text: str) -> None:
    def write(temporary: str) -> None:
        with open(temporary, "w", encoding="utf-8", newline="") as handle:
            handle.write(text)

    _write_with(path, write)


def _write_with(path: str, write: Callable[[str], Any]) -> None:
    # Through a temporary file renamed into place: an interrupted run leaves no partial file.
    from .cli.output import OutputError, write_atomically

    try:
        write_atomically(path, write)
    except OutputError as error:
        raise ConfigError(str(error)) from None


def _make_folder(folder: str) -> None:
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        raise ConfigError(f"cannot create {folder!r}: {error.strerror or error}") from None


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
    settings = _table(config, "settings", where) or None
    options = _table(config, "fit", where)
    _check_keys(options, _FIT_OPTIONS, f"{where}: [fit]")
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
        try:
            parameters.append(calibrate.Parameter(name, **entry))
        except (TypeError, ValueError) as error:
            raise ConfigError(f"{where}: {error}") from None
    try:
        calibrate.check_parameters(model, [p.name for p in parameters], fixed)
        calibrate.check_start(model, {**fixed, **{p.name: p.start for p in parameters}})
    except ValueError as error:
        raise ConfigError(f"{where}: {error}") from None
    base = os.path.dirname(os.path.abspath(path))
    targets = []
    for i, test in enumerate(_tests(config, where, _FIT_TEST_KEYS), start=1):
        if "data" not in test:
            raise ConfigError(f"{where}: test {i} has no data file")
        try:
            targets.append(calibrate.Target(
                _resolve(base, str(test["data"])), test.get("test", "triaxial"),
                dict(test.get("args", {})), columns=test.get("columns"),
                weight=test.get("weight", 1.0), x=test.get("x"), name=test.get("name"),
                strain_unit=test.get("strain_unit"), stress=test.get("stress")))
        except LabDataError as error:
            raise ConfigError(str(error)) from None
        except (TypeError, ValueError) as error:
            raise ConfigError(f"{where}: test {i}: {error}") from None
    names = [t.name for t in targets]
    for name in names:
        if names.count(name) > 1:
            raise ConfigError(f"{where}: two tests are named {name!r}; give each a name")
    return model, targets, parameters, fixed, settings, options, base


def _parameter_table(result: calibrate.CalibrationResult) -> str:
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(["parameter", "start", "fitted", "standard_error"])
    for name in result.names:
        writer.writerow([name, f"{result.start[name]:.10g}", f"{result.parameters[name]:.10g}",
                         f"{result.standard_errors[name]:.4g}"])
    return text.getvalue()


def _write_fit(result: calibrate.CalibrationResult, folder: str, out: TextIO) -> None:
    _make_folder(folder)
    written = []
    _write(os.path.join(folder, "report.txt"), result.report() + "\n")
    written.append("report.txt")
    _write(os.path.join(folder, "parameters.csv"), _parameter_table(result))
    written.append("parameters.csv")
    for target, test_result in zip(result.targets, result.results):
        if test_result is None or isinstance(test_result, Exception):
            continue
        name = f"model-{target.name}.csv"
        _write_with(os.path.join(folder, name), test_result.to_csv)
        written.append(name)
    try:
        _write_with(os.path.join(folder, "fit.png"), result.plot)
        written.append("fit.png")
    except ImportError:
        print("matplotlib is not installed, so no figure; pip install 'soilstep[plot]'",
              file=out)
    print(f"wrote {', '.join(written)} to {os.path.abspath(folder)}", file=out)


def command_fit(args: Any, out: TextIO) -> int:
    """Run ``soilstep fit``."""
    try:
        model, targets, parameters, fixed, settings, options, base = build_fit(args.config)
        config = load_config(args.config)
        folder = _output(config, args, base, "fit-output")
        runner = _runner(args)
    except ConfigError as error:
        raise _user_error(str(error)) from None
    failures = []
    with runner, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", calibrate.CalibrationWarning)
        warnings.simplefilter("always", calibrate.FitWarning)
        try:
            result = calibrate.fit(model, targets, parameters, fixed=fixed, settings=settings,
                                   runner=runner, progress=_progress(sys.stderr.isatty()),
                                   **options)
            status = 0
        except calibrate.CalibrationInterrupted as interrupted:
            result = interrupted.result
            status = 130
        except calibrate.CalibrationError as error:
            print(f"soilstep: error: {error}", file=sys.stderr)
            return 1
        failures = [w for w in caught if issubclass(w.category, calibrate.CalibrationWarning)]
        notes = [w for w in caught if issubclass(w.category, calibrate.FitWarning)]
    print(result.report(), file=out)
    for note in notes:
        print(f"warning: {note.message}", file=out)
    if failures:
        print(f"\n{len(failures)} failed evaluations counted as penalties; the first: "
              f"{failures[0].message}", file=out)
    try:
        _write_fit(result, folder, out)
    except ConfigError as error:
        raise _user_error(str(error)) from None
    return status


# ---------------------------------------------------------------------------------------------
# sweep


def sweep_parameter_sets(specs: Mapping[str, Any], mode: str = "grid", samples: int = 0,
                         seed: int | None = None, where: str = "sweep") -> list[dict[str, float]]:
    """Parameter sets of a sweep: every combination of the values (grid) or ``samples``
    random draws (random; a range is drawn uniformly, in the logarithm when ``log``)."""
    axes: dict[str, Any] = {}
    for name, entry in specs.items():
        if isinstance(entry, (list, tuple)):
            values = [float(v) for v in entry]
            if not values:
                raise ConfigError(f"{where}: parameter {name} has no values")
            axes[name] = values
        elif isinstance(entry, Mapping):
            _check_keys(entry, {"lower", "upper", "n", "log"}, f"{where}: parameter {name}")
            try:
                lower, upper = float(entry["lower"]), float(entry["upper"])
            except KeyError as missing:
                raise ConfigError(f"{where}: parameter {name} has no {missing.args[0]}") \
                    from None
            log = bool(entry.get("log", False))
            if not lower < upper or (log and lower <= 0):
                raise ConfigError(f"{where}: parameter {name}: the range [{lower:g}, "
                                  f"{upper:g}] is empty" + (" or not positive" if log else ""))
            axes[name] = (lower, upper, int(entry.get("n", 0)), log)
        else:
            axes[name] = [float(entry)]
    if mode == "grid":
        lists = []
        for name, axis in axes.items():
            if isinstance(axis, tuple):
                lower, upper, n, log = axis
                if n < 2:
                    raise ConfigError(f"{where}: parameter {name}: a grid range needs n >= 2")
                axis = list(np.geomspace(lower, upper, n) if log else np.linspace(lower, upper, n))
            lists.append([float(v) for v in axis])
        return [dict(zip(axes, combo)) for combo in itertools.product(*lists)]
    if mode == "random":
        if samples < 1:
            raise ConfigError(f"{where}: a random sweep needs samples >= 1")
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
    from .lab import model_columns

    columns = model_columns(result)
    row = {f"final_{k}": float(columns[k][-1]) for k in ("eps_a", "eps_v", "p_prime", "q", "e")
           if k in columns}
    for name in result.state_names:
        row[f"final_{name}"] = float(columns[name][-1])
    row["max_q"] = float(np.max(columns["q"]))
    row["increments"] = len(result) - 1
    return row


def command_sweep(args: Any, out: TextIO) -> int:
    """Run ``soilstep sweep``."""
    path = args.config
    try:
        config = load_config(path)
        _check_keys(config, _SWEEP_KEYS, path)
        model = _model(config, path)
        fixed = _table(config, "fixed", path)
        settings = _table(config, "settings", path) or None
        options = _table(config, "sweep", path)
        _check_keys(options, {"mode", "samples", "seed"}, f"{path}: [sweep]")
        specs = _table(config, "parameters", path)
        if not specs:
            raise ConfigError(f"{path}: no [parameters] to sweep")
        try:
            calibrate.check_parameters(model, list(specs), fixed)
        except ValueError as error:
            raise ConfigError(f"{path}: {error}") from None
        sets = sweep_parameter_sets(specs, str(options.get("mode", "grid")),
                                    int(options.get("samples", 0)), options.get("seed"), path)
        base = os.path.dirname(os.path.abspath(path))
        tests = _tests(config, path, _SWEEP_TEST_KEYS)
        batch_jobs, labels = [], []
        for k, values in enumerate(sets):
            for i, test in enumerate(tests, start=1):
                name = str(test.get("name", f"test{i}"))
                try:
                    batch_jobs.append(jobs.Job(model, {**fixed, **values},
                                               test=test.get("test", "triaxial"),
                                               test_args=dict(test.get("args", {})),
                                               stress=test.get("stress"), settings=settings,
                                               name=name))
                except (TypeError, ValueError) as error:
                    raise ConfigError(f"{path}: test {i}: {error}") from None
                labels.append((k, name, values))
        folder = _output(config, args, base, "sweep-output")
        runner = _runner(args)
        _make_folder(folder)
    except ConfigError as error:
        raise _user_error(str(error)) from None
    status = 0
    with runner:
        print(f"sweep: {len(sets)} parameter sets x {len(tests)} tests = {len(batch_jobs)} jobs "
              f"on {runner.where}", file=out)
        try:
            results = runner.run(batch_jobs, progress=_progress(sys.stderr.isatty()),
                                 label="sweep")
        except batch.BatchInterrupted as interrupted:
            results = interrupted.results
            status = 130
    rows, failed = [], 0
    for (k, name, values), result in zip(labels, results):
        row: dict[str, Any] = {"set": k, "test": name, **values}
        if result is None:
            row["status"] = "not run"
        elif isinstance(result, Exception):
            row["status"] = f"failed: {result}"
            failed += 1
        else:
            row["status"] = "ok"
            row.update(summary_row(result))
        rows.append(row)
    header: list[str] = []
    for row in rows:
        header += [key for key in row if key not in header]
    text = io.StringIO()
    writer = csv.DictWriter(text, fieldnames=header, lineterminator="\n")
    writer.writeheader()
    for row in rows:
        writer.writerow({k: (f"{v:.10g}" if isinstance(v, float) else v) for k, v in row.items()})
    target = os.path.join(folder, "summary.csv")
    try:
        _write(target, text.getvalue())
    except ConfigError as error:
        raise _user_error(str(error)) from None
    done = sum(r is not None for r in results)
    print(f"{done} of {len(results)} jobs finished, {failed} failed"
          + (" (interrupted)" if status else "") + f"; summary: {os.path.abspath(target)}",
          file=out)
    return status


# ---------------------------------------------------------------------------------------------
# Registration in the soilstep command


def register(subparsers: Any, handler_key: str = "handler") -> None:
    """Add the ``fit`` and ``sweep`` subcommands to the soilstep command's subparsers."""
    from .cli import positive_int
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
                           help="local worker processes (default: one per core)")
        where.add_argument("--scheduler", metavar="ADDRESS",
                           help="address of a Dask scheduler, e.g. tcp://host:8786")
        p.add_argument("--connect-timeout", type=float, default=10.0, metavar="SECONDS",
                       help="how long to wait for the Dask scheduler, default 10")
        p.add_argument("--out", metavar="FOLDER",
                       help="output folder (default: the file's output, beside the file)")
        p.set_defaults(**{handler_key: handler})
