"""Mohr-Coulomb perfect plasticity with a smooth deviatoric section and a dilation angle."""

from __future__ import annotations

import math
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from .. import abstract, stress, utilities
from .lines import StrengthLine
from ._common import _NO_STATE, _check_state_length, _finite, _require

__all__ = ["MohrCoulomb"]


def _elliptic_section(theta: float, e: float) -> tuple[float, float]:
    """R(θ) and dR/dθ of the elliptic deviatoric section of eccentricity e in [0.5, 1].

    R = r(θ + π/6, e) with Willam and Warnke's elliptic function
    r(ω, e) = (4(1 − e²)cos²ω + (2e − 1)²) /
              (2(1 − e²)cos ω + (2e − 1)·√(4(1 − e²)cos²ω + 5e² − 4e)),
    which is 1/e at ω = 0 (triaxial extension, θ = −π/6) and 1 at ω = π/3 (triaxial
    compression, θ = π/6), with dr/dω = 0 at both: the section q = q_c/R(θ) is smooth
    and convex for 0.5 < e <= 1.
    """
    omega = theta + math.pi / 6.0
    u, v = math.cos(omega), math.sin(omega)
    a, b = 1.0 - e * e, 2.0 * e - 1.0
    root = math.sqrt(4.0 * a * u * u + 5.0 * e * e - 4.0 * e)
    numerator = 4.0 * a * u * u + b * b
    denominator = 2.0 * a * u + b * root
    d_numerator = -8.0 * a * u * v
    d_denominator = -2.0 * a * v - b * 4.0 * a * u * v / root
    return (numerator / denominator,
            (d_numerator * denominator - numerator * d_denominator) / (denominator * denominator))


def _cone_gradient(dq: np.ndarray, theta: float, q_dtheta: np.ndarray, e: float,
                   slope: float) -> np.ndarray:
    """Gradient of q·R(θ; e) − slope·p′ from ∂q/∂σ′, θ and q·∂θ/∂σ′ (engine form)."""
    R, dR = _elliptic_section(theta, e)
    gradient = R * dq + dR * q_dtheta
    third = slope / 3.0
    gradient[0, 0] -= third
    gradient[1, 1] -= third
    gradient[2, 2] -= third
    return gradient


class MohrCoulomb(abstract.Elastoplastic):
    """Mohr-Coulomb perfect plasticity with a smooth deviatoric section; linear elasticity.

    ::

        Yield function    f = q·R(θ; e) − M·p′ − k, with
                          M = 6 sin φ/(3 − sin φ), k = 6 c cos φ/(3 − sin φ),
                          e = (3 − sin φ)/(3 + sin φ)
        Plastic potential g = q·R(θ; e_g) − M_g·p′, the same form with the dilation angle ψ:
                          M_g = 6 sin ψ/(3 − sin ψ), e_g = (3 − sin ψ)/(3 + sin ψ)
        Hardening         none: no state variables.

    θ is the Lode angle of ``soilstep.stress`` (+π/6 in triaxial compression, −π/6 in
    extension). R(θ; e) is the elliptic function of Willam and Warnke (1975, "Constitutive
    model for the triaxial behaviour of concrete", IABSE Proceedings 19, 1-30), in the form
    written out by Menétrey and Willam (1995, "Triaxial failure criterion for concrete and
    its generalization", ACI Structural Journal 92(3), 311-318), measured here from the
    extension meridian: R = 1 in triaxial compression and 1/e in triaxial extension, so the
    section passes exactly through the six corners of the Mohr-Coulomb hexagon and is
    smooth and convex between them (0.5 < e <= 1 for every φ < 90°). Hence the drained
    failure stresses are those of Mohr-Coulomb in both triaxial compression and extension::

        q_f = 6 sin φ·p′/(3 − sin φ) + k       (compression)
        q_f = 6 sin φ·p′/(3 + sin φ) + e·k     (extension)

    that is σ′1 = σ′3·(1 + sin φ)/(1 − sin φ) + 2c·cos φ/(1 − sin φ), and the plastic
    dilatancy dεv^p/dε1^p = −2 sin ψ/(1 − sin ψ) in compression. ψ = 0 gives the circular
    potential g = q: isochoric plastic flow. Between the corners the convex section lies
    outside the hexagon's straight edges: at intermediate Lode angles (plane strain, say)
    the strength exceeds Mohr-Coulomb's, by up to 11 % in q at φ = 30° (15 % as φ → 0,
    where the section becomes the circle through the corners of the Tresca hexagon, 6 % at
    φ = 50°).

    The apex p′ = −c·cot φ (q = 0) is the surface's only corner: ``compute_derivatives``
    raises ``ValueError`` there, which also ends a ``solve`` that reaches it. On the rest of
    the isotropic axis the surface is not reached, and the defined gradient
    −(M/3)·I (the q-terms taken as zero, as in ``soilstep.stress``) is returned.

    Parameters
    ----------
    K : float
        Bulk modulus [kPa], > 0.
    G : float
        Shear modulus [kPa], > 0.
    phi : float
        Friction angle φ [degrees], in [0, 90).
    c : float
        Cohesion [kPa], >= 0; c > 0 is needed when φ = 0 (a Tresca-like material with a
        circular section).
    psi : float or None
        Dilation angle ψ [degrees], in [0, φ]; None for associated flow (ψ = φ).

    State variables: none.
    """

    state_names: tuple[str, ...] = ()
    parameter_names: tuple[str, ...] = ("K", "G", "phi", "c", "psi")

    # q at or below this fraction of the stress scale |p′| + k + G counts as zero, as in
    # DruckerPrager.
    APEX_TOLERANCE: float = 1e-12

    def __init__(self, K: float, G: float, phi: float, c: float = 0.0,
                 psi: float | None = None) -> None:
        super().__init__()
        name = type(self).__name__
        self.K = _finite(K, "K", name)
        self.G = _finite(G, "G", name)
        self.phi = _finite(phi, "phi", name)
        self.c = _finite(c, "c", name)
        self.psi = self.phi if psi is None else _finite(psi, "psi", name)
        self.associated = psi is None
        _require(self.K > 0.0, name, f"bulk modulus K must be positive, got {self.K!r}.")
        _require(self.G > 0.0, name, f"shear modulus G must be positive, got {self.G!r}.")
        _require(0.0 <= self.phi < 90.0, name,
                 f"friction angle phi must lie in [0, 90) degrees, got {self.phi!r}.")
        _require(self.c >= 0.0, name, f"cohesion c must not be negative, got {self.c!r}.")
        _require(self.phi > 0.0 or self.c > 0.0, name,
                 "phi and c are both zero: the material has no strength.")
        _require(0.0 <= self.psi <= self.phi, name,
                 f"dilation angle psi must lie in [0, phi = {self.phi!r}] degrees, "
                 f"got {self.psi!r}.")
        self.set_model_name("Mohr-Coulomb")
        self.set_model_type("Elastoplastic")
        self.check_inputs(self.get_model_name(), len(self.parameter_names),
                          len(self.get_state_variables()), 5, len(self.state_names))
        self._D_e = self.compute_isotropic_linear_elastic_matrix(self.K, self.G)
        sin_phi, sin_psi = math.sin(math.radians(self.phi)), math.sin(math.radians(self.psi))
        self.M = 6.0 * sin_phi / (3.0 - sin_phi)
        self.k = 6.0 * self.c * math.cos(math.radians(self.phi)) / (3.0 - sin_phi)
        self.e = (3.0 - sin_phi) / (3.0 + sin_phi)
        self.M_g = 6.0 * sin_psi / (3.0 - sin_psi)
        self.e_g = (3.0 - sin_psi) / (3.0 + sin_psi)

    def compute_D_e(self, sigma_prime: np.ndarray,
                    Delta_epsilon: np.ndarray) -> npt.NDArray[np.float64]:
        """The constant 6x6 isotropic stiffness."""
        return self._D_e

    def compute_f(self, sigma_prime: np.ndarray, state: np.ndarray) -> float:
        """Yield function f = q·R(θ; e) − M·p′ − k."""
        p, q = stress.p_and_q(sigma_prime)
        R = _elliptic_section(stress.lode_angle(sigma_prime), self.e)[0] if q > 0.0 else 1.0
        return q * R - self.M * p - self.k

    def compute_g(self, sigma_prime: np.ndarray, state: np.ndarray) -> float:
        """Plastic potential g = q·R(θ; e_g) − M_g·p′; used by ``check_derivatives``."""
        p, q = stress.p_and_q(sigma_prime)
        R = _elliptic_section(stress.lode_angle(sigma_prime), self.e_g)[0] if q > 0.0 else 1.0
        return q * R - self.M_g * p

    def compute_derivatives(self, sigma_prime: np.ndarray,
                            state: np.ndarray) -> utilities.Derivatives:
        """∂f/∂σ′ = R·∂q/∂σ′ + q·(dR/dθ)·∂θ/∂σ′ − (M/3)·I, and ∂g/∂σ′ alike."""
        p, q = stress.p_and_q(sigma_prime)
        scale = abs(p) + self.k + self.G
        if q <= self.APEX_TOLERANCE * scale and self.M * p + self.k <= self.APEX_TOLERANCE * scale:
            raise ValueError(
                f"{type(self).__name__}: stress at the apex of the yield surface (p' = {p:.6g}, "
                f"q = {q:.3g}), where the yield function has no gradient; the material "
                "cannot carry this stress path (isotropic tension to p' = -c*cot(phi)).")
        dq = stress.dq_dsigma(sigma_prime, q)
        theta, dtheta = stress.lode_angle_and_gradient(sigma_prime)
        dtheta *= q
        a = _cone_gradient(dq, theta, dtheta, self.e, self.M)
        b = a if self.associated else _cone_gradient(dq, theta, dtheta, self.e_g, self.M_g)
        derivatives = utilities.Derivatives()
        derivatives.df_dsigma_prime = a
        derivatives.dg_dsigma_prime = b
        derivatives.H_s = _NO_STATE
        derivatives.B_s = _NO_STATE
        return derivatives

    def get_state_variables(self) -> npt.NDArray[np.float64]:
        """No state variables: an empty array."""
        return _NO_STATE

    def set_state_variables(  # type: ignore[override]
            self, state: Sequence[float] | np.ndarray) -> None:
        """Accept the empty state; ValueError for any other length."""
        _check_state_length(state, 0, type(self).__name__)

    def strength_lines(self) -> list[StrengthLine]:
        """The compression meridian q = M·p′ + k and the extension meridian
        q = −(6 sin φ/(3 + sin φ)·p′ + e·k), where the smooth section meets the corners of the
        Mohr-Coulomb hexagon."""
        sin_phi = math.sin(math.radians(self.phi))
        return [StrengthLine("compression meridian", self.M, self.k, "compression"),
                StrengthLine("extension meridian", -6.0 * sin_phi / (3.0 + sin_phi),
                             -self.e * self.k, "extension")]

    def __repr__(self) -> str:
        psi = "None" if self.associated else repr(self.psi)
        return (f"{type(self).__name__}(K={self.K!r}, G={self.G!r}, phi={self.phi!r}, "
                f"c={self.c!r}, psi={psi})")
