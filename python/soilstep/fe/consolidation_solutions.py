"""Closed-form solutions of consolidation, the known answers that coupled (Biot) analyses of
saturated soil are checked against.

* Terzaghi's one-dimensional consolidation of a layer under a load applied at once: the
  excess pore pressure against depth and time, and the average degree of consolidation.
* Mandel's problem: a long block of half-width ``a`` squeezed in plane strain between rigid,
  smooth, impermeable plates by a force applied at once, its sides free and drained. The
  pore pressure at the centre first rises above its undrained value (the Mandel–Cryer
  effect), then dissipates; the plates settle from the undrained to the drained elastic
  value. General poroelastic case (Skempton's ``B``, drained and undrained Poisson's ratios
  ``nu``, ``nu_u``); incompressible grains and water are ``B = 1``, ``nu_u = 0.5``. The
  closed form is Mandel's (1953), as written by Abousleiman et al. (1996).

Units: any consistent set. Where the unit weight of water enters, the defaults are kN/m³
with lengths in m, stresses in kPa, the permeability (hydraulic conductivity) ``k`` in m/s
and times in s, so that consolidation coefficients are in m²/s. Compression is positive:
pore pressures are positive in compression and settlements positive downwards.
"""

from __future__ import annotations

import functools
import math

import numpy as np
import numpy.typing as npt
from scipy.optimize import brentq
from scipy.special import erfc

__all__ = ["consolidation_coefficient", "time_factor", "terzaghi_pore_pressure",
           "terzaghi_degree", "mandel_consolidation_coefficient",
           "mandel_initial_pore_pressure", "mandel_pore_pressure", "mandel_settlement"]

GAMMA_W = 9.81  # kN/m³

# Terzaghi: below this time factor the sum over images (erfc) is used, above it the Fourier
# series; either converges to round-off with a handful of terms on its side of the switch
# (series: M² T_v > 130 at the 12th term; images: erfc(6 / sqrt(0.1)) < 1e-150).
_EARLY = 0.1
_SERIES = np.pi * (2 * np.arange(12) + 1) / 2
_IMAGES = np.arange(6)

# Mandel: the series is summed until exp(-alpha² c t / a²) < exp(-40); the number of roots
# grows as 1 / sqrt(c t / a²), so times below this one are refused (ask for t = 0 instead).
_DECAY = 40.0
_SMALLEST_TIME = 1e-10


def consolidation_coefficient(k: float, E_oed: float, gamma_w: float = GAMMA_W) -> float:
    """Terzaghi's coefficient of consolidation ``c_v = k E_oed / gamma_w``.

    Parameters
    ----------
    k : float
        Permeability (hydraulic conductivity), m/s.
    E_oed : float
        Oedometric (constrained) modulus of the soil skeleton, kPa.
    gamma_w : float
        Unit weight of water, kN/m³.

    Returns
    -------
    float
        ``c_v`` in m²/s.
    """
    return k * E_oed / gamma_w


def time_factor(c_v: float, t: npt.ArrayLike, H_dr: float) -> np.ndarray:
    """The dimensionless time ``T_v = c_v t / H_dr**2``.

    Parameters
    ----------
    c_v : float
        Coefficient of consolidation, m²/s.
    t : array_like
        Time since the load was applied, s.
    H_dr : float
        Drainage path length, m: the layer's thickness if it drains at one face, half of it
        if at both. For Mandel's problem pass the half-width ``a`` (and Mandel's ``c``).
    """
    return c_v * np.asarray(t, dtype=float) / H_dr**2


def terzaghi_pore_pressure(z: npt.ArrayLike, T_v: npt.ArrayLike,
                           H_dr: float = 1.0) -> np.ndarray:
    """Excess pore pressure over its initial value, ``u / u0``, in Terzaghi's consolidation.

    ``u/u0 = sum 2/M sin(M z/H_dr) exp(-M² T_v)`` over ``M = pi (2m + 1) / 2``, taken from
    its image (erfc) form at early times; exact to about 1e-12. At ``T_v = 0`` it is 1
    inside the layer and 0 on a drained face.

    Parameters
    ----------
    z : array_like
        Depth below the drained face, in the units of ``H_dr``; from 0 to ``H_dr`` (an
        impermeable base at ``H_dr``), or to ``2 H_dr`` for a layer drained at both faces.
    T_v : array_like
        Time factor, ``>= 0`` (:func:`time_factor`). Broadcast against ``z``.
    H_dr : float
        Drainage path length.

    Returns
    -------
    numpy.ndarray
        ``u / u0`` of the broadcast shape of ``z`` and ``T_v``; ``u0`` is the excess pore
        pressure at once after loading (the applied vertical stress, compression positive).
    """
    Z, T = np.broadcast_arrays(np.asarray(z, dtype=float) / H_dr, np.asarray(T_v, dtype=float))
    if np.any((Z < 0) | (Z > 2)) or np.any(T < 0):
        raise ValueError("terzaghi_pore_pressure: z must lie in [0, 2 H_dr] and T_v be >= 0")
    u = np.where((Z > 0) & (Z < 2), 1.0, 0.0)  # the values at T_v = 0
    late = T >= _EARLY
    M, Zl, Tl = _SERIES, Z[late][:, None], T[late][:, None]
    u[late] = np.sum(2 / M * np.sin(M * Zl) * np.exp(-M**2 * Tl), axis=1)
    # Images of the two drained faces of a layer 2 H_dr thick, alternating in sign.
    early = (T > 0) & ~late
    n, Ze, root = _IMAGES, Z[early][:, None], 2 * np.sqrt(T[early])[:, None]
    images = erfc((2 * n + Ze) / root) + erfc((2 * n + 2 - Ze) / root)
    u[early] = 1 - np.sum((-1.0)**n * images, axis=1)
    return u


def terzaghi_degree(T_v: npt.ArrayLike) -> np.ndarray:
    """Average degree of consolidation ``U = 1 - sum 2/M² exp(-M² T_v)`` of Terzaghi's layer.

    The fraction of the final settlement reached, and one less the depth-average of
    :func:`terzaghi_pore_pressure`; exact to about 1e-12, 0 at ``T_v = 0``.

    Parameters
    ----------
    T_v : array_like
        Time factor, ``>= 0``.

    Returns
    -------
    numpy.ndarray
        ``U`` (from 0 to 1) of the shape of ``T_v``.
    """
    T = np.array(T_v, dtype=float)
    if np.any(T < 0):
        raise ValueError("terzaghi_degree: T_v must be >= 0")
    U, late, M = np.zeros(T.shape), T >= _EARLY, _SERIES
    U[late] = 1 - np.sum(2 / M**2 * np.exp(-M**2 * T[late][:, None]), axis=1)
    # Early: the flux through the drained face of the image form, integrated over time,
    # U = 2 sqrt(T/pi) + 4 sqrt(T) sum_n>=1 (-1)^n ierfc(n / sqrt(T)).
    early = (T > 0) & ~late
    root = np.sqrt(T[early])[:, None]
    x = _IMAGES[1:] / root
    ierfc = np.exp(-x**2) / math.sqrt(math.pi) - x * erfc(x)
    U[early] = (2 * root[:, 0] / math.sqrt(math.pi)
                + 4 * root[:, 0] * np.sum((-1.0)**_IMAGES[1:] * ierfc, axis=1))
    return U


def _check_poroelastic(nu: float, nu_u: float, B: float) -> None:
    if not (-1 < nu < nu_u <= 0.5 and 0 < B <= 1):
        raise ValueError("Mandel's problem needs -1 < nu < nu_u <= 0.5 and 0 < B <= 1 "
                         f"(nu={nu}, nu_u={nu_u}, B={B})")


def mandel_consolidation_coefficient(k: float, G: float, nu: float, nu_u: float = 0.5,
                                     B: float = 1.0, gamma_w: float = GAMMA_W) -> float:
    """The coefficient of consolidation ``c`` of Mandel's problem (and of one-dimensional
    consolidation of the same poroelastic soil)::

        c = 2 k B² G (1 - nu) (1 + nu_u)² / (9 gamma_w (1 - nu_u) (nu_u - nu))

    For incompressible constituents (``B = 1``, ``nu_u = 0.5``) this is
    ``2 k G (1 - nu) / (gamma_w (1 - 2 nu)) = k E_oed / gamma_w``.

    Parameters
    ----------
    k : float
        Permeability (hydraulic conductivity), m/s.
    G : float
        Shear modulus, kPa.
    nu, nu_u : float
        Drained and undrained Poisson's ratios, ``nu < nu_u <= 0.5``.
    B : float
        Skempton's pore pressure coefficient, ``0 < B <= 1``.
    gamma_w : float
        Unit weight of water, kN/m³.

    Returns
    -------
    float
        ``c`` in m²/s; Mandel's time is ``c t / a**2``.
    """
    _check_poroelastic(nu, nu_u, B)
    return (2 * k * B**2 * G * (1 - nu) * (1 + nu_u)**2
            / (9 * gamma_w * (1 - nu_u) * (nu_u - nu)))


def mandel_initial_pore_pressure(force: float, a: float, nu_u: float = 0.5,
                                 B: float = 1.0) -> float:
    """The uniform pore pressure at once after loading in Mandel's problem,
    ``p0 = B (1 + nu_u) force / (6 a)``: ``B`` times the undrained mean total stress (the
    vertical ``force / (2 a)``, none across, ``nu_u`` times the vertical out of plane).

    Parameters
    ----------
    force : float
        Whole compressive force on a plate per unit length of the block, kN/m (``2F`` in
        Mandel's notation).
    a : float
        Half-width of the block, m.
    nu_u, B : float
        Undrained Poisson's ratio and Skempton's coefficient.

    Returns
    -------
    float
        ``p0`` in kPa, compression positive.
    """
    return B * (1 + nu_u) * force / (6 * a)


@functools.lru_cache(maxsize=16)
def _mandel_roots(ratio: float, count: int) -> np.ndarray:
    """The first ``count`` positive roots of ``tan(alpha) = ratio alpha`` (ratio > 1), one in
    each of (0, pi/2), (pi, 3 pi/2), (2 pi, 5 pi/2), ..."""
    # sin - ratio alpha cos has the roots of tan - ratio alpha without its poles.
    f = lambda alpha: math.sin(alpha) - ratio * alpha * math.cos(alpha)  # noqa: E731
    roots = np.array([brentq(f, i * math.pi if i else 1e-6, (i + 0.5) * math.pi,
                             xtol=1e-14, rtol=4 * np.finfo(float).eps) for i in range(count)])
    roots.setflags(write=False)
    return roots


def _mandel_series(tau: float, nu: float, nu_u: float) -> tuple[np.ndarray, np.ndarray]:
    """The roots for a time ``tau = c t / a²`` and their decay factors at it."""
    if tau < _SMALLEST_TIME:
        raise ValueError(f"Mandel's series: c t / a² = {tau} is below {_SMALLEST_TIME}, "
                         "too early to sum (t = 0 gives the undrained state)")
    needed = math.ceil(math.sqrt(_DECAY / tau) / math.pi + 1)
    # Powers of two, so that nearby times share the cached roots.
    alpha = _mandel_roots((1 - nu) / (nu_u - nu), max(64, 1 << (needed - 1).bit_length()))
    return alpha, np.exp(-alpha**2 * tau)


def mandel_pore_pressure(x: npt.ArrayLike, tau: npt.ArrayLike, *, a: float, force: float,
                         nu: float, nu_u: float = 0.5, B: float = 1.0) -> np.ndarray:
    """Pore pressure in Mandel's problem::

        p = 2 p0 sum sin(alpha_i) / (alpha_i - sin(alpha_i) cos(alpha_i))
                 (cos(alpha_i x / a) - cos(alpha_i)) exp(-alpha_i² c t / a²)

    over the roots of ``tan(alpha) = (1 - nu) / (nu_u - nu) alpha``, with ``p0`` of
    :func:`mandel_initial_pore_pressure`. At ``tau = 0`` it is ``p0`` inside and 0 at the
    drained sides. With ``nu = 0.2``, ``nu_u = 0.5``, ``B = 1`` the centre's pressure peaks
    at ``1.107 p0`` at ``c t / a**2 = 0.072``.

    Parameters
    ----------
    x : array_like
        Distance from the block's centre line, m, ``|x| <= a``.
    tau : array_like
        Time ``c t / a**2`` (``c`` of :func:`mandel_consolidation_coefficient`), 0 or at
        least 1e-10. Broadcast against ``x``.
    a : float
        Half-width of the block, m.
    force : float
        Whole compressive force on a plate per unit length of the block, kN/m (``2F``).
    nu, nu_u, B : float
        Drained and undrained Poisson's ratios and Skempton's coefficient.

    Returns
    -------
    numpy.ndarray
        Pore pressure, kPa, compression positive, of the broadcast shape of ``x``, ``tau``.
    """
    _check_poroelastic(nu, nu_u, B)
    X, T = np.broadcast_arrays(np.asarray(x, dtype=float) / a, np.asarray(tau, dtype=float))
    if np.any(np.abs(X) > 1) or np.any(T < 0):
        raise ValueError("mandel_pore_pressure: |x| must be <= a and tau >= 0")
    p0 = mandel_initial_pore_pressure(force, a, nu_u, B)
    p = np.where(np.abs(X) < 1, p0, 0.0)
    for tau_j in np.unique(T[T > 0]):
        alpha, decay = _mandel_series(float(tau_j), nu, nu_u)
        sin, cos = np.sin(alpha), np.cos(alpha)
        at = T == tau_j
        modes = np.cos(alpha * X[at][:, None]) - cos
        p[at] = 2 * p0 * (modes @ (sin / (alpha - sin * cos) * decay))
    return p


def mandel_settlement(tau: npt.ArrayLike, *, a: float, b: float, force: float, G: float,
                      nu: float, nu_u: float = 0.5) -> np.ndarray:
    """Settlement of the upper plate in Mandel's problem, relative to the mid-plane::

        s = force b / (2 G a) ((1 - nu) / 2 - (1 - nu_u) S)
        S = sum sc_i / (alpha_i - sc_i) exp(-alpha_i² tau),   sc_i = sin(alpha_i) cos(alpha_i)

    over the roots of :func:`mandel_pore_pressure`: from the undrained elastic value
    ``force b (1 - nu_u) / (4 G a)`` to the drained one ``force b (1 - nu) / (4 G a)``
    (a uniform vertical stress ``force / (2 a)``, free sides, plane strain).

    Parameters
    ----------
    tau : array_like
        Time ``c t / a**2``, 0 or at least 1e-10.
    a, b : float
        Half-width and half-height of the block, m (the block shortens by ``2 s``).
    force : float
        Whole compressive force on a plate per unit length of the block, kN/m.
    G : float
        Shear modulus, kPa.
    nu, nu_u : float
        Drained and undrained Poisson's ratios.

    Returns
    -------
    numpy.ndarray
        Settlement, m, positive downwards (shortening), of the shape of ``tau``.
    """
    _check_poroelastic(nu, nu_u, 1.0)
    T = np.array(tau, dtype=float)
    if np.any(T < 0):
        raise ValueError("mandel_settlement: tau must be >= 0")
    # At tau = 0 the series sums to (nu_u - nu) / (2 (1 - nu_u)): the undrained value.
    share = np.full(T.shape, (1 - nu_u) / 2)
    for tau_j in np.unique(T[T > 0]):
        alpha, decay = _mandel_series(float(tau_j), nu, nu_u)
        sc = np.sin(alpha) * np.cos(alpha)
        share[T == tau_j] = (1 - nu) / 2 - (1 - nu_u) * np.sum(sc / (alpha - sc) * decay)
    return force * b / (2 * G * a) * share
