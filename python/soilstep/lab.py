"""Lab data: measured curves read from CSV, and their comparison with a model's element test.

A lab file is a CSV table with a header line of column names, optionally preceded by comment
lines starting with ``#``. Columns with these names have a meaning (strains compression
positive, stresses in kPa):

::

    eps_a, eps_v   axial and volumetric strain
    eps_s          triaxial shear strain 2/3 (eps_a - eps_r)
    q, p_prime     deviator stress (signed: sigma_11 - sigma_33) and mean effective stress
    e              void ratio
    tau, gamma     shear stress sigma_12 and engineering shear strain (simple shear)
    sigma_v        vertical effective stress (oedometer, simple shear)
    delta_u        excess pore pressure (kPa)
    u_ratio        pore pressure ratio delta_u / sigma'_3c (sigma'_vc in simple shear)
    G_ratio        secant shear modulus over its small-strain value, G_sec / G0
    cycle          cycle number

Other columns are kept as they are; the names above are matched in any case. Strains (eps_a,
eps_v, eps_s, gamma) may be written in percent or as fractions: a comment line ``# strain: %`` (or
``percent``, ``fraction``; ``# units: %`` says the same) says which, or the ``strain_unit``
argument does; fractions when neither says, and then a strain column above 1 in magnitude is
refused. A comment that declares a unit in another way is refused, not ignored. Files are
UTF-8; a comment line in another encoding is read as Latin-1. In memory strains are always
fractions.

::

    from soilstep.lab import LabData
    data = LabData.from_csv("drained.csv")
    comparison = data.compare(result)          # result: an ElementTestResult
    comparison.residuals["q"]                  # model - measured at every measured eps_a
"""

from __future__ import annotations

import math
import os
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from ._table import canonical_names, read_table, strain_factor

__all__ = ["LabData", "LabDataError", "Comparison", "compare", "model_columns", "COLUMNS",
           "STRAIN_COLUMNS"]

COLUMNS = ("eps_a", "q", "p_prime", "eps_v", "eps_s", "e", "tau", "gamma", "sigma_v", "delta_u",
           "u_ratio", "G_ratio", "cycle")
STRAIN_COLUMNS = ("eps_a", "eps_v", "eps_s", "gamma")


# A reversal of the independent variable smaller than this share of its range is noise, not
# a new branch (loading -> unloading) of the test.
_REVERSAL = 0.01


class LabDataError(ValueError):
    """A lab file or lab data that cannot be used; the message names the file and column."""


def _strain_factor(unit: str | None, where: str) -> float | None:
    return strain_factor(unit, where, LabDataError)


def _lab_columns(fields: list[str], where: str) -> tuple[list[str], list[int]]:
    # Every column is read; the known ones in any case.
    names = canonical_names(fields, COLUMNS, where, LabDataError)
    return names, list(range(len(names)))


class LabData(Mapping[str, np.ndarray]):
    """Measured columns by name, each a 1-D float array of the same length.

    Parameters
    ----------
    columns : mapping of str to array-like
        Measured values; strains as fractions.
    name : str, optional
        A name for the test (the file's stem when read from a file).
    source : str, optional
        Where the data came from, used in error messages.
    """

    def __init__(self, columns: Mapping[str, npt.ArrayLike], *, name: str | None = None,
                 source: str | None = None) -> None:
        self.name = name
        self.source = source or name or "lab data"
        self._columns: dict[str, np.ndarray] = {}
        length = None
        for key, values in columns.items():
            array = np.asarray(values, dtype=float).reshape(-1)
            if length is not None and array.size != length:
                raise LabDataError(f"{self.source}: column {key!r} has {array.size} values, "
                                   f"the others {length}")
            length = array.size
            if not np.all(np.isfinite(array)):
                raise LabDataError(f"{self.source}: column {key!r} holds a value that is "
                                   "not a finite number")
            self._columns[str(key)] = array
        if not self._columns or not length:
            raise LabDataError(f"{self.source}: no measured values")

    # -- Mapping

    def __getitem__(self, key: str) -> np.ndarray:
        return self._columns[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._columns)

    def __len__(self) -> int:
        return len(self._columns)

    def __repr__(self) -> str:
        return (f"LabData({self.name or self.source!r}, {self.n_points} points, "
                f"columns={list(self._columns)})")

    @property
    def n_points(self) -> int:
        """Number of measured points (rows)."""
        return next(iter(self._columns.values())).size

    def require(self, *names: str) -> None:
        """Raise LabDataError naming the file and column for the first name not measured."""
        for name in names:
            if name not in self._columns:
                raise LabDataError(f"{self.source}: no column {name!r} (columns: "
                                   f"{', '.join(self._columns)})")

    # -- files

    @classmethod
    def from_csv(cls, path: str | os.PathLike[str], *, strain_unit: str | None = None,
                 name: str | None = None) -> LabData:
        """Read a lab CSV file (see the module's description of the format).

        ``strain_unit`` (``"%"`` or ``"fraction"``) gives the unit of eps_a, eps_v and gamma
        in the file; a ``# strain: ...`` comment in the file may say it instead (both saying
        different things is an error). Raises LabDataError, naming the file, the column and
        the line, for a missing or non-numeric value, a short row, a repeated column name,
        strains above 1 with no unit, a unit line it does not understand or text that is not
        UTF-8.
        """
        source = os.fspath(path)
        try:
            table = read_table(source, error=LabDataError, columns=_lab_columns,
                               strain_columns=STRAIN_COLUMNS.__contains__, known=COLUMNS,
                               strain_unit=strain_unit)
        except OSError as error:
            raise LabDataError(f"{source}: cannot read: {error.strerror or error}") from None
        if not table.values.shape[1]:
            raise LabDataError(f"{source}: no data rows below the header "
                               f"(line {table.header_line})")
        values = dict(zip(table.names, table.values))
        stem = os.path.splitext(os.path.basename(source))[0]
        return cls(values, name=name or stem, source=source)

    def to_csv(self, path: str | os.PathLike[str], *, strain_unit: str = "%",
               comment: str | None = None) -> str | os.PathLike[str]:
        """Write the data as a lab CSV file, strains in ``strain_unit`` ('%' or 'fraction')."""
        factor = _strain_factor(strain_unit, os.fspath(path))
        assert factor is not None
        names = list(self._columns)
        columns = [self._columns[n] / (factor if n in STRAIN_COLUMNS else 1.0) for n in names]
        with open(path, "w", encoding="utf-8", newline="") as out:
            if comment:
                for line in comment.splitlines():
                    out.write(f"# {line}\n")
            out.write(f"# strain: {'%' if factor == 0.01 else 'fraction'}\n")
            out.write(",".join(names) + "\n")
            for r in range(self.n_points):
                out.write(",".join(f"{c[r]:.8g}" for c in columns) + "\n")
        return path

    # -- comparison

    def compare(self, result: Any, *, x: str | None = None,
                columns: Sequence[str] | None = None) -> Comparison:
        """Compare with an element test result; see :func:`compare`."""
        return compare(self, result, x=x, columns=columns)


def model_columns(result: Any) -> dict[str, np.ndarray]:
    """A result's columns under the lab names: ``result.columns()`` plus tau (sigma_12),
    gamma (engineering shear strain 12) and sigma_v (sigma_11) where it does not give them."""
    columns = dict(result.columns())
    stress, strain = result.stress, result.strain
    columns.setdefault("tau", stress[:, 3])
    columns.setdefault("gamma", strain[:, 3])
    columns.setdefault("sigma_v", stress[:, 0])
    return {k: np.asarray(v, dtype=float) for k, v in columns.items()}


@dataclass
class Comparison:
    """Model against measurement at the measured points.

    ``x`` names the independent variable and ``x_values`` holds its measured values;
    ``measured``, ``model`` and ``residuals`` (model − measured) map each compared column to
    one value per measured point. ``model`` and ``residuals`` are NaN at points the model's
    curve does not reach (a test that ended early, or a measurement beyond the test's range);
    :meth:`used` counts the others.
    """

    name: str
    x: str
    x_values: np.ndarray
    measured: dict[str, np.ndarray]
    model: dict[str, np.ndarray]
    residuals: dict[str, np.ndarray]

    @property
    def n_points(self) -> int:
        """Number of measured points."""
        return int(self.x_values.size)

    def used(self) -> dict[str, int]:
        """Number of measured points of each column that were compared: those the model's
        curve reaches and gives a value at."""
        return {column: int(np.isfinite(r).sum()) for column, r in self.residuals.items()}

    def rms(self) -> dict[str, float]:
        """Root mean square residual of each column over the points the model reaches."""
        out = {}
        for column, r in self.residuals.items():
            finite = r[np.isfinite(r)]
            out[column] = float(np.sqrt(np.mean(finite**2))) if finite.size else math.nan
        return out


def _branches(x: np.ndarray) -> list[np.ndarray]:
    """Index arrays of the monotonic runs of x (loading, unloading, ...); a reversal smaller
    than a small share of the range of x is measurement noise and starts no new run."""
    n = x.size
    span = float(x.max() - x.min()) if n else 0.0
    tol = _REVERSAL * span
    if n < 2 or span == 0.0:
        return [np.arange(n)]
    starts = [0]
    direction = 0
    extreme = 0  # index of the running extreme in the current direction
    for i in range(1, n):
        if direction == 0:
            if abs(x[i] - x[starts[-1]]) > tol:
                direction = 1 if x[i] > x[starts[-1]] else -1
                extreme = i
            continue
        if (x[i] - x[extreme]) * direction >= 0:
            extreme = i
        elif abs(x[i] - x[extreme]) > tol:
            starts.append(extreme)
            direction = -direction
            extreme = i
    bounds = starts + [n]
    return [np.arange(a, b) for a, b in zip(bounds, bounds[1:])]


def _interpolate(x_model: np.ndarray, y_model: np.ndarray, x_at: np.ndarray) -> np.ndarray:
    order = np.argsort(x_model, kind="stable")
    xs, ys = x_model[order], y_model[order]
    out = np.interp(x_at, xs, ys)
    slack = 1e-9 * max(1.0, float(np.abs(xs).max()))
    out[(x_at < xs[0] - slack) | (x_at > xs[-1] + slack)] = np.nan
    return out


def compare(data: Mapping[str, npt.ArrayLike], result: Any, *, x: str | None = None,
            columns: Sequence[str] | None = None) -> Comparison:
    """Residuals of a model's element test at the measured points.

    Parameters
    ----------
    data : LabData or mapping of column name to array
        The measurement (strains as fractions).
    result : ElementTestResult
        The model's test; its columns are read by :func:`model_columns`.
    x : str, optional
        The independent variable at whose measured values the model is interpolated:
        default ``eps_a``, or ``gamma`` when the data have gamma but no eps_a.
    columns : sequence of str, optional
        Columns to compare; default every measured column the result also has, except x
        and ``cycle``.

    Where x runs forward and back (loading then unloading, cycles), measurement and model
    are split into their monotonic runs and the k-th run of one is compared with the k-th
    run of the other.
    """
    lab = data if isinstance(data, LabData) else LabData(data)
    if x is None:
        x = "gamma" if "gamma" in lab and "eps_a" not in lab else "eps_a"
    lab.require(x)
    model = model_columns(result)
    if x not in model:
        raise LabDataError(f"{lab.source}: the model's result has no column {x!r}")
    if columns is None:
        columns = [c for c in lab if c not in (x, "cycle") and c in model]
        if not columns:
            raise LabDataError(f"{lab.source}: no measured column (besides {x}) that the "
                               f"model's result has too; the result has {', '.join(model)}")
    else:
        columns = list(columns)
        lab.require(*columns)
        for column in columns:
            if column not in model:
                raise LabDataError(f"{lab.source}: the model's result has no column {column!r} "
                                   "to compare with")
    x_lab = lab[x]
    x_model = model[x]
    lab_runs = _branches(x_lab)
    model_runs = _branches(x_model) if x_model.size else []
    measured = {c: lab[c] for c in columns}
    values = {c: np.full(lab.n_points, np.nan) for c in columns}
    for k, rows in enumerate(lab_runs):
        if k >= len(model_runs):
            break
        span = model_runs[k]
        if k + 1 < len(model_runs):  # the turning point ends this run and starts the next
            span = np.append(span, model_runs[k + 1][0])
        if span.size < 2:
            continue
        for c in columns:
            values[c][rows] = _interpolate(x_model[span], model[c][span], x_lab[rows])
    residuals = {c: values[c] - measured[c] for c in columns}
    name = lab.name or getattr(result, "name", "test")
    return Comparison(str(name), x, x_lab, measured, values, residuals)
