"""Test paths: a :class:`Step` controls each of the six components by a strain increment or a
target stress; :func:`read_path` and :func:`path_from_function` build the steps of a path
from a table of measured values or from a function of pseudo-time."""

from __future__ import annotations

import math
import operator
import os
from collections.abc import Callable, Mapping, Sequence
from typing import overload

import numpy as np

from .._table import canonical_names, read_table
from .._voigt import COMPONENTS

__all__ = ["COMPONENTS", "Step", "PathTable", "read_path", "path_from_function"]

SHEAR = ("12", "13", "23")


def component_index(key):
    if isinstance(key, (int, np.integer)) and 0 <= int(key) < 6:
        return int(key)
    text = str(key)
    for prefix in ("sigma_", "eps_"):
        if text.startswith(prefix):
            text = text[len(prefix):]
    if text in COMPONENTS:
        return COMPONENTS.index(text)
    raise ValueError(f"unknown component {key!r}; use one of {', '.join(COMPONENTS)} or 0 to 5")


class Step:
    """One stage of a test path.

    ``strain`` maps components to the strain increment applied over the whole step; ``stress``
    maps components to the stress reached at the end of the step (reached linearly from the
    stress at the start of the step). Every component must be controlled exactly once.
    Components are named ``"11"``, ``"22"``, ``"33"``, ``"12"``, ``"13"``, ``"23"`` (or
    ``"eps_11"``/``"sigma_11"`` and so on, or the indices 0 to 5). Shear strains are
    engineering strains.
    """

    def __init__(self, n_increments: int,
                 strain: Mapping[str, float] | Mapping[int, float] | None = None,
                 stress: Mapping[str, float] | Mapping[int, float] | None = None,
                 name: str | None = None) -> None:
        n = int(n_increments)
        if n < 1 or n != n_increments:
            raise ValueError(f"n_increments must be a positive integer, got {n_increments!r}")
        self.n_increments = n
        self.name = name
        self.strain_increment = np.zeros(6)
        self.stress_target = np.zeros(6)
        self.stress_controlled = np.zeros(6, dtype=bool)
        seen = set()
        for mapping, is_stress in ((strain or {}, False), (stress or {}, True)):
            for key, value in mapping.items():
                i = component_index(key)
                if i in seen:
                    raise ValueError(f"component {COMPONENTS[i]} is controlled twice")
                seen.add(i)
                value = float(value)
                if not math.isfinite(value):
                    raise ValueError(f"component {COMPONENTS[i]}: {value} is not finite")
                if is_stress:
                    self.stress_target[i] = value
                    self.stress_controlled[i] = True
                else:
                    self.strain_increment[i] = value
        missing = [COMPONENTS[i] for i in range(6) if i not in seen]
        if missing:
            raise ValueError(
                f"components {', '.join(missing)} are not controlled; give each a strain "
                "increment or a target stress")

    def __repr__(self) -> str:
        parts = []
        for i, c in enumerate(COMPONENTS):
            if self.stress_controlled[i]:
                parts.append(f"sigma_{c}->{self.stress_target[i]:g}")
            else:
                parts.append(f"d_eps_{c}={self.strain_increment[i]:g}")
        return f"Step({self.n_increments}, {', '.join(parts)})"



# ---------------------------------------------------------------------------------------------
# Paths from tables and functions

NORMAL = ("11", "22", "33")
INCREMENTS_COLUMN = "increments"


def _control(name):
    """(component index, True for stress) of a column such as 'eps_11' or 'sigma_22'; None
    for a column that names no control."""
    for prefix, is_stress in (("sigma_", True), ("eps_", False)):
        if name.startswith(prefix):
            suffix = name[len(prefix):]
            if suffix not in COMPONENTS:
                raise ValueError(f"{name!r} names no component; use eps_ or sigma_ followed by "
                                 f"one of {', '.join(COMPONENTS)}")
            return COMPONENTS.index(suffix), is_stress
    return None


def _controls(names, where):
    """Map component index -> (column name, is_stress) for the control columns in ``names``."""
    controls = {}
    for name in names:
        try:
            found = _control(name)
        except ValueError as error:
            raise ValueError(f"{where}: {error}") from None
        if found is None:
            continue
        i, is_stress = found
        if i in controls:
            raise ValueError(f"{where}: component {COMPONENTS[i]} is controlled by both "
                             f"{controls[i][0]} and {name}")
        controls[i] = (name, is_stress)
    missing = [c for c in NORMAL if COMPONENTS.index(c) not in controls]
    if missing:
        raise ValueError(f"{where}: no column for the normal component(s) {', '.join(missing)}; "
                         "give eps_XX (strain) or sigma_XX (target stress) for each")
    return controls


def _steps(rows, controls, start, increments, where):
    """Steps from rows of values at step ends; ``start`` holds the strains before the first row."""
    steps = []
    previous = dict(start)
    for k, (values, n, label) in enumerate(zip(rows, increments, where), start=1):
        strain, stress = {}, {}
        for i in range(6):
            if i not in controls:
                strain[i] = 0.0  # a shear component not in the path keeps its strain
                continue
            name, is_stress = controls[i]
            value = values[name]
            if is_stress:
                stress[i] = value
            else:
                strain[i] = value - previous[name]
                previous[name] = value
        try:
            steps.append(Step(n, strain=strain, stress=stress, name=label))
        except ValueError as error:
            raise ValueError(f"{label}: {error}") from None
    return steps


def _positive_whole(value, what):
    n = float(value)
    if not (math.isfinite(n) and n >= 1 and n == int(n)):
        raise ValueError(f"{what} must be a positive whole number, got {value!r}")
    return int(n)


_CONTROL_NAMES = [f"{p}{c}" for p in ("eps_", "sigma_") for c in COMPONENTS]


def _path_columns(fields: list[str], where: str) -> tuple[list[str], list[int]]:
    """Names of a path table's header (the controls and ``increments`` in any case) and the
    indices of the columns to read."""
    names = canonical_names(fields, _CONTROL_NAMES + [INCREMENTS_COLUMN], where, ValueError)
    # A misspelt control in capitals is named by the same message as in small letters.
    names = [n.lower() if n.lower().startswith(("eps_", "sigma_")) else n for n in names]
    _controls(names, where)
    use = [i for i, name in enumerate(names)
           if name == INCREMENTS_COLUMN or _control(name) is not None]
    return names, use


def _is_strain(name: str) -> bool:
    return name.startswith("eps_")


class PathTable(Sequence[Step]):
    """The steps of a path read from a table, held as arrays: a read-only sequence of
    :class:`Step`, each built when it is asked for (a table of a million rows takes tens
    of megabytes, not a million objects).

    ``values[rows[j], k]`` is the strain increment or the target stress of component
    ``components[j]`` in step ``k``; ``increments`` is the row of the number of increments of
    each step, or None when every step takes ``n_increments``.
    """

    def __init__(self, source: str, controls: Mapping[int, tuple[str, bool]],
                 names: Sequence[str], values: np.ndarray, increments: int | None,
                 n_increments: int, lines: np.ndarray) -> None:
        self.source = source
        self.components = np.array(sorted(controls), dtype=np.intp)
        self.rows = np.array([list(names).index(controls[i][0]) for i in self.components],
                             dtype=np.intp)
        self.stress_controlled = np.zeros(6, dtype=bool)
        for i, (_, is_stress) in controls.items():
            self.stress_controlled[i] = is_stress
        self.values = values
        self.increments = increments
        self.n_increments = n_increments
        self.lines = lines

    def __len__(self) -> int:
        return int(self.values.shape[1])

    @overload
    def __getitem__(self, k: int) -> Step: ...

    @overload
    def __getitem__(self, k: slice) -> list[Step]: ...

    def __getitem__(self, k: int | slice) -> Step | list[Step]:
        if isinstance(k, slice):
            return [self[i] for i in range(*k.indices(len(self)))]
        n = len(self)
        i = operator.index(k)
        if not -n <= i < n:
            raise IndexError(f"step {k} of a path of {n} steps")
        i %= n
        row = np.zeros(6)
        row[self.components] = self.values[self.rows, i]
        step = Step.__new__(Step)  # the table's values were checked when it was read
        step.n_increments = (self.n_increments if self.increments is None
                             else int(self.values[self.increments, i]))
        step.name = f"{self.source}:{self.lines[i]}"
        step.strain_increment = np.where(self.stress_controlled, 0.0, row)
        step.stress_target = np.where(self.stress_controlled, row, 0.0)
        step.stress_controlled = self.stress_controlled.copy()
        return step

    def __repr__(self) -> str:
        return f"PathTable({self.source!r}, {len(self)} steps)"


def read_path(path: str | os.PathLike[str], *, n_increments: int = 1) -> PathTable:
    """The steps of a path given as a CSV table, one row per step end.

    The header names the controlled components: ``eps_11`` ... ``eps_23`` for a strain,
    ``sigma_11`` ... ``sigma_23`` for a target stress (kPa), one column per component for the
    whole table (names in any case). The three normal components must have a column; a shear
    component without one keeps its strain (zero strain increment). Strains are total strains
    (engineering shear strains), measured from the start of the test, which is not a row: row
    ``k`` is reached from row ``k - 1`` (or from the start) by step ``k``, whose strain
    increment is the difference of the two rows and whose target stress is the row's value.
    Strains are fractions, or percent under a line ``# strain: %``, as in a lab file (see
    :mod:`soilstep.lab`). Each row is taken in ``n_increments`` increments, unless the table
    has a column ``increments`` that gives the number for each row. Other columns (a time,
    say) and other lines starting with ``#`` are ignored.

    Returns a :class:`PathTable`, a sequence of :class:`Step`. Raises ValueError naming the
    file and line for a missing or unreadable value, an unknown ``eps_``/``sigma_`` column,
    a component controlled twice, strains above 1 with no unit line or a file that is not
    UTF-8; OSError when the file cannot be read.
    """
    source = os.fspath(path)
    default_n = _positive_whole(n_increments, "n_increments")
    table = read_table(source, error=ValueError, columns=_path_columns, strain_columns=_is_strain,
                       known=_CONTROL_NAMES, keep_lines=True,
                       wording=("is not a number", "is not finite"))
    values, lines, names = table.values, table.lines, table.names
    assert lines is not None
    if not values.shape[1]:
        raise ValueError(f"{source}: no rows; expected a header of eps_XX/sigma_XX columns and "
                         "one row per step end")
    controls = _controls(names, f"{source}:{table.header_line}")
    increments = names.index(INCREMENTS_COLUMN) if INCREMENTS_COLUMN in names else None
    if increments is not None:
        counts = values[increments]
        bad = np.flatnonzero((counts < 1) | (counts != np.floor(counts)))
        if bad.size:
            raise ValueError(f"{source}:{lines[bad[0]]}: increments must be a positive whole "
                             f"number, got {counts[bad[0]]!r}")
    for i, (name, is_stress) in controls.items():
        if is_stress:
            continue
        # A row holds a total strain; its step applies the difference from the row before.
        column = values[names.index(name)]
        column[1:] = np.diff(column)
        bad = np.flatnonzero(~np.isfinite(column))
        if bad.size:
            raise ValueError(f"{source}:{lines[bad[0]]}: component {COMPONENTS[i]}: the strain "
                             "increment from the row before is not finite")
    return PathTable(source, controls, names, values, increments, default_n, lines)


def path_from_function(function: Callable[[float], Mapping[str, float]], n_steps: int, *,
                       n_increments: int = 1,
                       times: Sequence[float] | None = None) -> list[Step]:
    """The steps of a path given by a function of pseudo-time.

    ``function(t)`` returns a mapping from control names to values, as the columns of
    :func:`read_path` (``{"eps_11": 0.1 * t, "sigma_22": 100.0, "sigma_33": 100.0}``),
    with the same names at every t. The path is sampled at ``t = k / n_steps`` for k = 0 ...
    ``n_steps`` (or at the given increasing ``times``): the strains at the first time are the
    start, and step k goes from the k-th sample to the next, in ``n_increments`` increments,
    with the strain increment the difference of the two samples and the target stress the
    value of the later one.
    """
    if times is None:
        count = _positive_whole(n_steps, "n_steps")
        times = [k / count for k in range(count + 1)]
    times = [float(t) for t in times]
    if len(times) < 2 or any(not b > a for a, b in zip(times, times[1:])):
        raise ValueError("times must be at least two increasing values")
    n = _positive_whole(n_increments, "n_increments")
    samples = []
    for t in times:
        values = function(t)
        if not isinstance(values, Mapping):
            raise TypeError(f"the path function returned {type(values).__name__} at t = {t:g}; "
                            "expected a mapping such as {'eps_11': ..., 'sigma_22': ...}")
        samples.append({str(k): float(v) for k, v in values.items()})
    names = list(samples[0])
    controls = _controls(names, "the path function")
    for t, values in zip(times, samples):
        if sorted(values) != sorted(names):
            raise ValueError(f"the path function returned {', '.join(sorted(values))} at "
                             f"t = {t:g} but {', '.join(sorted(names))} at t = {times[0]:g}; "
                             "give the same controls at every time")
        for name, value in values.items():
            if not math.isfinite(value):
                raise ValueError(f"the path function returned {name} = {value} at t = {t:g}")
    start = {name: samples[0][name] for name, is_stress in controls.values() if not is_stress}
    where = [f"t = {t:g}" for t in times[1:]]
    return _steps(samples[1:], controls, start, [n] * (len(times) - 1), where)
