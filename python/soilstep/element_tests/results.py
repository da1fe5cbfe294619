"""The record of an element test (:class:`ElementTestResult`) and its CSV table."""

from __future__ import annotations

import itertools
import os
from collections.abc import Iterable
from typing import Any

import numpy as np
import numpy.typing as npt

from .._voigt import COMPONENTS
from . import readouts

__all__ = ["ElementTestResult"]


class ElementTestResult:
    """A test's record, one row per converged increment; the first row is the initial state.

    Arrays: ``strain`` and ``stress`` (rows of 6 components, engineering shear strains),
    ``state`` (rows of the model's state variables, named by ``state_names``), ``p_prime``,
    ``q``, ``eps_a`` (component 11), ``eps_v``, ``eps_q``, ``void_ratio`` (None unless the model
    has an initial void ratio ``e0``), ``step`` (step number, 0 for the initial row),
    ``iterations`` (Newton iterations), ``solves`` (calls of ``solve``, trial solves for the
    tangent included) and ``model_calls`` (calls of the model's Python methods, a measure of the
    engine's substepping effort; the engine does not report its substep count).

    The ready tests also say what they were: ``test`` ("triaxial", "oedometer", "isotropic",
    "simple shear", or None for a path given to :func:`run`), ``drained`` (False for undrained
    or constant-volume tests, None where it does not apply), ``rows_per_cycle`` (cyclic tests;
    None otherwise), ``strength_lines`` (the model's critical state or failure lines, see
    :class:`soilstep.models.StrengthLine`; empty for a model that declares none), ``G0`` (the
    model's elastic shear modulus at the start of shear, in the test's own shear mode) and,
    for the stress-controlled cyclic tests, ``cycles_to_failure``. A multi-stage test names
    its stages in ``stages`` (stage 1, 2, ...; the ``stage`` column numbers them, 0 for the
    initial row) and ``shear_start`` is the row where its last stage, the shear, starts (0
    for a test of one stage). These choose the columns and plot panels.
    """

    def __init__(self, name: str, state_names: Iterable[str], e0: float | None = None) -> None:
        self.name = name
        self.state_names = tuple(state_names)
        self.e0 = e0
        self._rows: list[tuple[Any, ...]] = []
        # Why the run ended before the end of its path (a stop criterion), else None.
        self.stopped: str | None = None
        self.test: str | None = None
        self.drained: bool | None = None
        self.rows_per_cycle: int | None = None
        self.strength_lines: tuple[Any, ...] = ()
        self.G0: float | None = None
        self.cycles_to_failure: int | None = None
        self.stages: tuple[str, ...] | None = None
        self.stage_of_step: np.ndarray | None = None  # stage number of each step, 0 first
        self.shear_start = 0

    def _append(self, step, strain, stress, p_prime, q, state, iterations, solves, calls):
        self._rows.append((step, np.array(strain, dtype=float), np.array(stress, dtype=float),
                           float(p_prime), float(q), np.array(state, dtype=float).reshape(-1),
                           iterations, solves, calls))
        self.__dict__.pop("_arrays", None)

    def _extend(self, rows: dict[str, np.ndarray]) -> None:
        """Appends the rows of a run given as arrays (a run that called no Python method of
        the model: no model calls)."""
        self._rows.extend(zip(rows["step"].tolist(), rows["strain"], rows["stress"],
                              rows["p_prime"].tolist(), rows["q"].tolist(), rows["state"],
                              rows["iterations"].tolist(), rows["solves"].tolist(),
                              itertools.repeat(0)))
        self.__dict__.pop("_arrays", None)

    def _array(self, k, dtype=float):
        if not self._rows:
            return np.empty(0, dtype=dtype)
        return np.array([row[k] for row in self._rows], dtype=dtype)

    def __len__(self) -> int:
        return len(self._rows)

    @property
    def step(self) -> npt.NDArray[np.int_]:
        """Step number of each row, 0 for the initial row."""
        return self._array(0, int)

    @property
    def strain(self) -> npt.NDArray[np.float64]:
        """Total strain, 6 components (engineering shear strains) per row."""
        return self._array(1).reshape(len(self), 6)

    @property
    def stress(self) -> npt.NDArray[np.float64]:
        """Effective stress, 6 components per row."""
        return self._array(2).reshape(len(self), 6)

    @property
    def p_prime(self) -> npt.NDArray[np.float64]:
        """Mean effective stress p'."""
        return self._array(3)

    @property
    def q(self) -> npt.NDArray[np.float64]:
        """Deviator stress q, signed: negative where sigma_11 is below the mean of sigma_22 and
        sigma_33, so extension gives q < 0 (q = sigma_11 - sigma_33 in a triaxial test)."""
        stress = self.stress
        sign = np.where(stress[:, 0] < 0.5 * (stress[:, 1] + stress[:, 2]), -1.0, 1.0)
        return sign * self._array(4)

    @property
    def state(self) -> npt.NDArray[np.float64]:
        """State variables per row, in the order of ``state_names``."""
        return self._array(5).reshape(len(self), len(self.state_names))

    @property
    def iterations(self) -> npt.NDArray[np.int_]:
        """Newton iterations of each increment."""
        return self._array(6, int)

    @property
    def solves(self) -> npt.NDArray[np.int_]:
        """Calls of ``solve`` in each increment, trial solves for the tangent included."""
        return self._array(7, int)

    @property
    def model_calls(self) -> npt.NDArray[np.int_]:
        """Calls of the model's Python methods in each increment."""
        return self._array(8, int)

    @property
    def eps_a(self) -> npt.NDArray[np.float64]:
        """Axial strain (component 11)."""
        return self.strain[:, 0]

    @property
    def eps_v(self) -> npt.NDArray[np.float64]:
        """Volumetric strain, compression positive."""
        return self.strain[:, :3].sum(axis=1)

    @property
    def eps_q(self) -> npt.NDArray[np.float64]:
        """Deviatoric strain sqrt(2/3 e:e); 2/3 (eps_a - eps_r) in a triaxial test."""
        e = self.strain
        n = e[:, :3] - e[:, :3].mean(axis=1, keepdims=True)
        g = e[:, 3:] / 2.0
        return np.sqrt(2.0 / 3.0 * ((n**2).sum(axis=1) + 2.0 * (g**2).sum(axis=1)))

    @property
    def void_ratio(self) -> npt.NDArray[np.float64] | None:
        """e = (1 + e0) exp(-eps_v) - 1, or None when the model gives no e0."""
        if self.e0 is None:
            return None
        return (1.0 + self.e0) * np.exp(-self.eps_v) - 1.0

    @property
    def delta_u(self) -> npt.NDArray[np.float64] | None:
        """Excess pore pressure Δu of an undrained (constant-volume) ready test, counted from the
        start of shear: −Δσ′r in a triaxial test (constant cell pressure: the total mean stress
        changes by Δq/3, so Δu = Δq/3 − Δp′), −Δσ′v in simple shear (constant total vertical
        stress); None for a drained test or another path. See
        :mod:`soilstep.element_tests.readouts`."""
        if self.drained is not False or not len(self):
            return None
        return readouts.excess_pore_pressure(self.stress, self.test, self.shear_start)

    @property
    def u_ratio(self) -> npt.NDArray[np.float64] | None:
        """Pore pressure ratio Δu/σ′3c of an undrained ready test: σ′3c is the effective cell
        pressure (σ′r) at the start of shear in a triaxial test, the vertical effective stress
        there in simple shear; None where Δu is, or where σ′3c is not positive."""
        du = self.delta_u
        if du is None:
            return None
        level = readouts.consolidation_level(self.stress, self.test, self.shear_start)
        return du / level if level is not None and level > 0.0 else None

    @property
    def eps_s(self) -> npt.NDArray[np.float64] | None:
        """Triaxial shear strain ε_s = 2/3·(εa − εr) accrued in the shear stage (signed,
        negative in extension); None for a test other than triaxial."""
        if self.test != "triaxial" or not len(self):
            return None
        return readouts.triaxial_shear_strain(self.strain, self.shear_start)

    @property
    def G_sec(self) -> npt.NDArray[np.float64] | None:
        """Secant shear modulus from the start of shear of a monotonic triaxial or simple shear
        test: Δq/(3·Δε_s) in a triaxial test, Δτ/Δγ in simple shear; G0 where no shear strain
        has accrued yet. None for cyclic tests, other tests, or where G0 is unknown."""
        if self.rows_per_cycle or self.G0 is None or not len(self):
            return None
        start = self.shear_start
        if self.test == "triaxial":
            stress = self.stress
            q = stress[:, 0] - stress[:, 1:3].mean(axis=1)
            eps_s = self.eps_s
            assert eps_s is not None
            return readouts.secant_shear_modulus(q / 3.0, eps_s, start, self.G0)
        if self.test == "simple shear":
            return readouts.secant_shear_modulus(self.stress[:, 3], self.strain[:, 3], start,
                                                 self.G0)
        return None

    @property
    def stage(self) -> npt.NDArray[np.int_] | None:
        """Stage number of each row of a multi-stage test (0 for the initial row; the names
        are in ``stages``); None for a test of one stage."""
        if self.stage_of_step is None:
            return None
        return self.stage_of_step[self.step]

    def compression_indices(self) -> readouts.CompressionIndices | None:
        """Compression and swelling indices of an oedometer test, read from its loading and
        unloading branches in e–log10 σ′v (see
        :class:`~soilstep.element_tests.readouts.CompressionIndices`); from εa (the compression
        and swelling ratios) when the model gives no e0. None for another test."""
        if self.test != "oedometer" or len(self) < 2:
            return None
        e = self.void_ratio
        if e is None:
            return readouts.compression_indices(self.stress[:, 0], -self.eps_a, True)
        return readouts.compression_indices(self.stress[:, 0], e)

    @property
    def cycle(self) -> npt.NDArray[np.float64] | None:
        """Cycles done at each row (0 at the start, 1 after the first full cycle) of a cyclic
        test; else None."""
        if not self.rows_per_cycle:
            return None
        return np.maximum(np.arange(len(self)) - self.shear_start, 0) / float(self.rows_per_cycle)

    def columns(self) -> dict[str, np.ndarray]:
        """The table as an ordered dict of column name to array (what to_csv writes).

        Beside the strains, stresses, state and counts, it has the names measured data use
        (see :mod:`soilstep.lab`) where they are meaningful: q signed; e where the model has a
        void ratio; tau (sigma_12), gamma (engineering shear strain 12) and sigma_v (sigma_11) for
        simple shear, sigma_v for the oedometer; eps_s for triaxial tests; G_sec and G_ratio
        (G_sec/G0) for monotonic triaxial and simple shear tests; delta_u, u_ratio and the
        total stresses (p_total in a triaxial test, sigma_v_total in simple shear: total
        stress less the pore pressure at the start of shear) for undrained tests; cycle for
        cyclic tests; stage for multi-stage tests.
        """
        cols = {"step": self.step}
        stage = self.stage
        if stage is not None:
            cols["stage"] = stage
        cols.update({"eps_a": self.eps_a, "eps_v": self.eps_v, "eps_q": self.eps_q,
                     "p_prime": self.p_prime, "q": self.q})
        void_ratio = self.void_ratio  # None exactly when e0 is None
        if void_ratio is not None:
            cols["e"] = void_ratio
        stress, strain, state = self.stress, self.strain, self.state
        if self.test == "simple shear":
            cols["tau"] = stress[:, 3]
            cols["gamma"] = strain[:, 3]
        if self.test in ("simple shear", "oedometer"):
            cols["sigma_v"] = stress[:, 0]
        eps_s, G_sec = self.eps_s, self.G_sec
        if eps_s is not None:
            cols["eps_s"] = eps_s
        if G_sec is not None:
            cols["G_sec"] = G_sec
            cols["G_ratio"] = G_sec / self.G0
        du, u_ratio, cycle = self.delta_u, self.u_ratio, self.cycle
        if du is not None:
            cols["delta_u"] = du
            if self.test == "triaxial":
                cols["p_total"] = self.p_prime + du
            else:
                cols["sigma_v_total"] = stress[:, 0] + du
        if u_ratio is not None:
            cols["u_ratio"] = u_ratio
        if cycle is not None:
            cols["cycle"] = cycle
        for i, c in enumerate(COMPONENTS):
            cols[f"sigma_{c}"] = stress[:, i]
        for i, c in enumerate(COMPONENTS):
            cols[f"eps_{c}"] = strain[:, i]
        for j, name in enumerate(self.state_names):
            cols[name] = state[:, j]
        cols["iterations"] = self.iterations
        cols["solves"] = self.solves
        cols["model_calls"] = self.model_calls
        return cols

    def to_csv(self, path: str | os.PathLike[str]) -> str | os.PathLike[str]:
        """Write the table, a header line then one line per row (the first is the initial state)."""
        cols = self.columns()
        names = list(cols)
        data = [cols[n] for n in names]
        integer = {"step", "stage", "iterations", "solves", "model_calls"}
        with open(path, "w", encoding="utf-8", newline="") as out:
            out.write(",".join(names) + "\n")
            for r in range(len(self)):
                out.write(",".join(
                    str(int(col[r])) if name in integer else f"{col[r]:.12g}"
                    for name, col in zip(names, data)) + "\n")
        return path

    def plot(self, path: str | os.PathLike[str] | None = None, *, lab: Any = None,
             label: str | None = None, title: str | None = None) -> Any:
        """Draw the panels that suit this test (needs matplotlib); see
        :func:`soilstep.element_tests.plot_results` for ``lab`` (measured columns drawn as
        markers) and the return value (``path``, or the Figure when no path is given)."""
        from .plots import plot_results
        return plot_results([self], path, lab=lab, labels=[label] if label else None,
                            title=title)

    def __repr__(self) -> str:
        return (f"ElementTestResult({self.name!r}, {len(self)} rows, "
                f"state_names={self.state_names!r})")
