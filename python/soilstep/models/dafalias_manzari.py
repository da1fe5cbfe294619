"""Dafalias and Manzari's (2004) bounding-surface plasticity model for sand."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from .. import abstract, utilities
from ._common import _check_state_length, _finite, _require
from . import _sand_terms as sand
from ._sand_jacobian import derivatives_jacobian
from ._sand_terms import P_CUT_OFF, SQRT_2_3, X_MIN  # noqa: F401  (the cut-offs live there)
from .lines import StrengthLine

__all__ = ["DafaliasManzari"]

_NAMES = ("11", "22", "33", "12", "13", "23")


class DafaliasManzari(abstract.Elastoplastic):
    """Dafalias and Manzari's bounding-surface plasticity model for sand with fabric change.

    Y. F. Dafalias and M. T. Manzari (2004), "Simple plasticity sand model accounting for
    fabric change effects", J. Eng. Mech. 130(6), 622-634. One set of parameters describes a
    sand at any density and pressure through the state parameter ψ = e − e_c(p′)::

        Critical state    e_c = e_c0 − λc·(p′/p_at)^ξ, ψ = e − e_c.
        Elasticity        G = G0·p_at·(2.97 − e)²/(1 + e)·√(p′/p_at),
                          K = 2(1 + ν)/(3(1 − 2ν))·G (hypoelastic, tangent).
        Yield surface     a narrow cone about the back-stress ratio α (deviatoric):
                          ||s − p′α|| − √(2/3)·m·p′ = 0. It is used divided by p′,
                          f = ||r − α|| − √(2/3)·m with r = s/p′: a stress ratio, so that the
                          absolute tolerance FTOL means the same at any pressure, also where
                          p′ falls towards zero in liquefaction.
                          n = (r − α)/||r − α||, cos 3θ = √6·tr(n³).
        Lode angle        g(θ, c) = 2c/((1 + c) − (1 − c)·cos 3θ): 1 in triaxial
                          compression, c in extension.
        Surfaces          bounding, dilatancy and critical back-stress ratios along n:
                          α^b = √(2/3)·(g·M·exp(−n_b ψ) − m)·n,
                          α^d = √(2/3)·(g·M·exp(n_d ψ) − m)·n,
                          α^c = √(2/3)·(g·M − m)·n.
        Hardening         dα = ⟨L⟩·(2/3)·h·(α^b − α), h = b0/((α − α_in):n),
                          b0 = G0·h0·(1 − c_h·e)·(p′/p_at)^(−1/2);
                          plastic modulus K_p = (2/3)·p′·h·(α^b − α):n.
                          α_in is α at the start of the current loading process: it is renewed
                          where a plastic part of an increment starts with (α − α_in):n < 0.
        Flow              dε^p = ⟨L⟩·R, R = B·n − C·(n² − I/3) + (D/3)·I,
                          B = 1 + (3/2)·(1 − c)/c·g·cos 3θ, C = 3√(3/2)·(1 − c)/c·g.
        Dilatancy         D = A_d·(α^d − α):n, A_d = A0·(1 + ⟨z:n⟩).
        Fabric            dz = −c_z·⟨−dε_v^p⟩·(z_max·n + z).
        Void ratio        follows the total volumetric strain: de = −(1 + e)·dε_v, taken
                          exactly over an increment, (1 + e)(exp(−Δε_v) − 1).

    In the engine's terms: a = ∂f/∂σ′ = (n − (n:r)/3·I)/p′ (= (n − N/3·I)/p′ on the surface,
    N = α:n + √(2/3)m), b = R, and as f is the paper's yield function over p′, the plastic
    multiplier is the loading index L when H = K_p/p′ = (2/3)·h·(α^b − α):n; B_s moves α by
    (2/3)·h·(α^b − α) and z by −c_z⟨−D⟩(z_max n + z) per unit of δλ. At the critical state
    (ψ = 0, α = α^c) both K_p and D vanish: the sand flows at constant volume and stress ratio
    q/p′ = M in triaxial compression (c·M in extension).

    Parameters
    ----------
    e0 : float
        Initial void ratio [-], > 0: the state variable e at the start.
    G0 : float
        Shear modulus constant [-] (Toyoura sand 125): G at p′ = p_at and e = 0.97 is G0·p_at.
    nu : float
        Poisson's ratio [-], in (−1, 0.5) (0.05): K from G.
    M : float
        Critical stress ratio q/p′ in triaxial compression [-], > 0 (1.25).
    c : float
        Ratio of the critical stress ratio in extension to that in compression [-], in
        (7/9, 1] for a convex deviatoric section (0.712 is the paper's value; convexity of
        g(θ, c) is lost below 7/9, which the model accepts).
    lambda_c : float
        Compression coefficient of the critical state line in e − (p′/p_at)^ξ [-], ≥ 0 (0.019).
    e_c0 : float
        Critical void ratio at p′ = 0 [-], > 0 (0.934; the paper's e0).
    xi : float
        Exponent of the critical state line [-], > 0 (0.7).
    m : float
        Radius parameter of the yield cone [-], > 0 (0.01): its radius in r is √(2/3)·m.
    h0 : float
        Hardening constant [-], > 0 (7.05): scales the plastic modulus.
    c_h : float
        Void-ratio dependence of the hardening [-], with 1 − c_h·e > 0 (0.968).
    n_b : float
        How far the bounding surface lies above the critical one for dense states [-], ≥ 0
        (1.1): peak strength.
    A0 : float
        Dilatancy constant [-], ≥ 0 (0.704).
    n_d : float
        How far the dilatancy surface lies below the critical one for dense states [-], ≥ 0
        (3.5): phase transformation.
    z_max : float
        Largest magnitude of the fabric-dilatancy tensor [-], ≥ 0 (4).
    c_z : float
        Rate at which fabric builds up under dilation [-], ≥ 0 (600).
    p_at : float
        Atmospheric pressure in the stress unit, > 0 (101 kPa).

    State variables (19): ``alpha_11 … alpha_23`` the back-stress ratio α, ``z_11 … z_23``
    the fabric-dilatancy tensor z, ``alpha_in_11 … alpha_in_23`` the back-stress ratio at the
    start of the current loading process, each as its six tensor components (11, 22, 33, 12,
    13, 23; shear entries not doubled), and ``e`` the void ratio. All tensors start at zero.
    ``e0`` reads the current void ratio, so that the void ratio column of an element test
    starts from the void ratio at its start.

    The elastic matrix has no state argument: it uses the model's stored void ratio (that of
    the start of the increment) and the p′ of the stress it is given, as the tangent (the
    elastic region is narrow: almost every increment is plastic, and its stages take D_e at
    their own stresses).
    """

    state_names: tuple[str, ...] = (tuple(f"alpha_{c}" for c in _NAMES)
                                    + tuple(f"z_{c}" for c in _NAMES)
                                    + tuple(f"alpha_in_{c}" for c in _NAMES) + ("e",))
    parameter_names: tuple[str, ...] = ("e0", "G0", "nu", "M", "c", "lambda_c", "e_c0", "xi",
                                        "m", "h0", "c_h", "n_b", "A0", "n_d", "z_max", "c_z",
                                        "p_at")

    def __init__(self, e0: float, G0: float = 125.0, nu: float = 0.05, M: float = 1.25,
                 c: float = 0.712, lambda_c: float = 0.019, e_c0: float = 0.934,
                 xi: float = 0.7, m: float = 0.01, h0: float = 7.05, c_h: float = 0.968,
                 n_b: float = 1.1, A0: float = 0.704, n_d: float = 3.5, z_max: float = 4.0,
                 c_z: float = 600.0, p_at: float = 101.0) -> None:
        super().__init__()
        name = type(self).__name__
        values = {key: _finite(value, key, name) for key, value in (
            ("e0", e0), ("G0", G0), ("nu", nu), ("M", M), ("c", c), ("lambda_c", lambda_c),
            ("e_c0", e_c0), ("xi", xi), ("m", m), ("h0", h0), ("c_h", c_h), ("n_b", n_b),
            ("A0", A0), ("n_d", n_d), ("z_max", z_max), ("c_z", c_z), ("p_at", p_at))}
        for key in ("e0", "G0", "M", "e_c0", "xi", "m", "h0", "p_at"):
            _require(values[key] > 0.0, name, f"{key} must be positive, got {values[key]!r}.")
        for key in ("lambda_c", "n_b", "A0", "n_d", "z_max", "c_z"):
            _require(values[key] >= 0.0, name,
                     f"{key} must not be negative, got {values[key]!r}.")
        _require(-1.0 < values["nu"] < 0.5, name,
                 f"Poisson's ratio nu must lie in (-1, 0.5), got {values['nu']!r}.")
        _require(0.0 < values["c"] <= 1.0, name,
                 f"c (extension over compression) must lie in (0, 1], got {values['c']!r}.")
        _require(values["m"] < values["M"] * values["c"], name,
                 f"the cone parameter m = {values['m']!r} must be smaller than c*M.")
        _require(1.0 - values["c_h"] * values["e0"] > 0.0, name,
                 f"1 - c_h*e0 must be positive (the hardening), got c_h = {values['c_h']!r} "
                 f"and e0 = {values['e0']!r}.")
        _require(values["e0"] < 2.97, name, f"e0 must be below 2.97, got {values['e0']!r}.")
        self.params = sand.sand_parameters(list(values.values()))
        self._e_start = values.pop("e0")
        for key, value in values.items():
            setattr(self, key, value)
        self._state = np.zeros(19)
        self._state[18] = self._e_start
        self.set_model_name("Dafalias-Manzari")
        self.set_model_type("Elastoplastic")
        self.check_inputs(self.get_model_name(), len(self.parameter_names),
                          len(self.get_state_variables()), 17, 19)
        # The error control measures α and α_in against the cone's size, z against its
        # largest magnitude and e against 1 (it never comes near zero).
        alpha_scale = SQRT_2_3 * self.m
        self.state_variable_scales = ([alpha_scale] * 6 + [max(self.z_max, 1e-3)] * 6
                                      + [alpha_scale] * 6 + [1.0])
        self._K_over_G = sand.K_over_G(self.params)

    # -- the engine's operations ----------------------------------------------------------

    def compute_D_e(self, sigma_prime: np.ndarray,
                    Delta_epsilon: np.ndarray) -> npt.NDArray[np.float64]:
        """Isotropic tangent stiffness at the stress's p′ and the stored void ratio."""
        p = (sigma_prime[0, 0] + sigma_prime[1, 1] + sigma_prime[2, 2]) / 3.0
        G = sand.shear_modulus(self.params, p, self._state[18])
        return self.compute_isotropic_linear_elastic_matrix(self._K_over_G * G, G)

    def compute_f(self, sigma_prime: np.ndarray, state: np.ndarray) -> float:
        """The yield cone over p′: ||r − α|| − √(2/3)·m (see the class docstring)."""
        return sand.terms(self.params, sigma_prime, state).f

    def compute_derivatives(self, sigma_prime: np.ndarray,
                            state: np.ndarray) -> utilities.Derivatives:
        """Gradient of f, the flow direction R and the hardening of α and z."""
        t = sand.terms(self.params, sigma_prime, state)
        derivatives = utilities.Derivatives()
        derivatives.df_dsigma_prime = sand.doubled(sand.gradient(t, self.m))
        derivatives.dg_dsigma_prime = sand.doubled(sand.flow_direction(t))
        H_s, B_s = sand.hardening(t, self.c_z, self.z_max)
        derivatives.H_s = H_s
        derivatives.B_s = B_s
        return derivatives

    def compute_derivatives_jacobian(self, sigma_prime: np.ndarray,
                                     state: np.ndarray) -> npt.NDArray[np.float64]:
        """How a, b, the sum of H_s and B_s change with the stress and the state: a 32 by 25
        array, rows a, b (vector forms), H, B_s; columns the stress vector and the 19 state
        variables. Below the p′ cut-off p′ is held there and moves with nothing."""
        t = sand.terms(self.params, sigma_prime, state)
        return derivatives_jacobian(self.params, t, self.c_z, self.z_max, self.m)

    def compute_D_e_jacobian(self, sigma_prime: np.ndarray,
                             Delta_epsilon: np.ndarray) -> npt.NDArray[np.float64]:
        """How ``compute_D_e`` changes with the stress (36 by 12, rows the entries of D_e row
        by row): only through p′, as G ∝ √p′ (nothing below the cut-off); not with the strain
        increment."""
        p = (sigma_prime[0, 0] + sigma_prime[1, 1] + sigma_prime[2, 2]) / 3.0
        return sand.D_e_jacobian(self.params, p, self._state[18])

    def compute_strain_state_variable_increment(self, sigma_prime: np.ndarray,
                                                state: np.ndarray,
                                                Delta_epsilon_tilde: np.ndarray
                                                ) -> npt.NDArray[np.float64]:
        """The void ratio follows the strain: Δe = (1 + e)·(exp(−Δε_v) − 1)."""
        return sand.void_ratio_increment(state[18], Delta_epsilon_tilde)

    def compute_loading_start_state(self, sigma_prime: np.ndarray,
                                    state: np.ndarray) -> npt.NDArray[np.float64]:
        """A new loading process where (α − α_in):n < 0: α_in becomes α."""
        state = np.asarray(state, dtype=float)
        return sand.loading_start_state(sand.terms(self.params, sigma_prime, state), state)

    def get_state_variables(self) -> npt.NDArray[np.float64]:
        """The state [α (6), z (6), α_in (6), e]."""
        return self._state.copy()

    def set_state_variables(  # type: ignore[override]
            self, state: Sequence[float] | np.ndarray) -> None:
        """Set the 19 state variables."""
        _check_state_length(state, 19, type(self).__name__)
        self._state = np.array(state, dtype=float).reshape(19)

    # -- readouts --------------------------------------------------------------------------

    @property
    def e0(self) -> float:
        """The current void ratio: the start of the next test's void ratio column."""
        return float(self._state[18])

    def critical_void_ratio(self, p_prime: float | npt.ArrayLike) -> float | np.ndarray:
        """e_c = e_c0 − λc·(p′/p_at)^ξ: the critical state line in the e − p′ plane."""
        p = np.maximum(np.asarray(p_prime, dtype=float), P_CUT_OFF * self.p_at)
        value = self.e_c0 - self.lambda_c * (p / self.p_at) ** self.xi
        return float(value) if value.ndim == 0 else value

    def state_parameter(self, p_prime: float | npt.ArrayLike,
                        e: float | npt.ArrayLike) -> float | np.ndarray:
        """ψ = e − e_c(p′): negative denser, positive looser than critical."""
        value = np.asarray(e, dtype=float) - np.asarray(self.critical_void_ratio(p_prime))
        return float(value) if value.ndim == 0 else value

    def strength_lines(self) -> list[StrengthLine]:
        """The critical state line: q = M·p′ in compression, q = −c·M·p′ in extension."""
        return [StrengthLine("critical state line", self.M, 0.0, "compression"),
                StrengthLine("critical state line", -self.c * self.M, 0.0, "extension")]

    def __repr__(self) -> str:
        values = ", ".join(f"{name}={getattr(self, name)!r}" for name in self.parameter_names
                           if name != "e0")
        return (f"{type(self).__name__}(e0={self._e_start!r}, {values}) "
                f"[e={float(self._state[18])!r}]")

