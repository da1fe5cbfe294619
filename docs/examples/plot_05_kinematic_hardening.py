r"""
Cyclic simple shear with kinematic hardening
============================================

A von Mises model with Armstrong-Frederick kinematic hardening, cycled in simple shear between
shear strains of ±1 %. Its six state variables are the components of the backstress
:math:`\boldsymbol\alpha`, which start at zero and change sign every half cycle; the class
attribute ``state_variable_scales`` tells the engine their size, so that their substep error
is measured in kPa near zero instead of relative to a value that passes through zero (see
:doc:`/engine`).

.. math::

   f = \sqrt{\tfrac32\,\boldsymbol\xi:\boldsymbol\xi} - k,\quad
   \boldsymbol\xi = \mathbf s - \boldsymbol\alpha,\qquad
   \mathrm d\boldsymbol\alpha = \tfrac23\,C\,\mathrm d\boldsymbol\varepsilon^p
   - \gamma\,\boldsymbol\alpha\,\mathrm d\bar\varepsilon^p .

Under symmetric strain cycles the loop stabilises. With
:math:`a = C/(\sqrt3\,\gamma)\,\tanh(\gamma\,\Delta\bar\varepsilon^p/2)` the amplitude of
:math:`\alpha_{12}`, the peak shear stress is :math:`\tau_{max} = k/\sqrt3 + a`, where
:math:`\Delta\bar\varepsilon^p = (2\gamma_{a} - 2\tau_{max}/G)/\sqrt3` is the equivalent plastic
strain of a half cycle of amplitude :math:`\gamma_a`; the two equations are solved by
fixed-point iteration.
"""

import math

import matplotlib.pyplot as plt
import numpy as np

from soilstep import abstract, element_tests, utilities
# Stress-like conversions between the engine's vectors (11, 22, 33, 12, 13, 23) and tensors.
from soilstep.stress import to_tensor as tensor
from soilstep.stress import to_vector as components


class ArmstrongFrederick(abstract.Elastoplastic):
    """von Mises with Armstrong-Frederick kinematic hardening; state: the backstress [kPa]."""

    state_names = ("alpha_11", "alpha_22", "alpha_33", "alpha_12", "alpha_13", "alpha_23")
    # Backstress errors below 1 kPa count in absolute terms: STOL * 1 kPa.
    state_variable_scales = 1.0

    def __init__(self, K=2e4, G=1e4, k=20.0, C=4e3, gamma=50.0):
        super().__init__()
        self.G, self.k, self.C, self.gamma = G, k, C, gamma
        self.D_e = self.compute_isotropic_linear_elastic_matrix(K, G)
        self.alpha = np.zeros(6)

    def compute_D_e(self, sigma_prime, Delta_epsilon):
        return self.D_e

    def get_state_variables(self):
        return self.alpha.copy()

    def set_state_variables(self, state):
        self.alpha = np.array(state, dtype=float)

    def _xi(self, sigma_prime, state):
        s = sigma_prime - np.trace(sigma_prime) / 3 * np.eye(3)
        return s - tensor(state)

    def compute_f(self, sigma_prime, state):
        xi = self._xi(sigma_prime, state)
        return math.sqrt(1.5 * np.sum(xi * xi)) - self.k

    def compute_derivatives(self, sigma_prime, state):
        xi = self._xi(sigma_prime, state)
        n = 1.5 * xi / math.sqrt(1.5 * np.sum(xi * xi))  # flow direction, deviatoric
        gradient = n * (2.0 - np.eye(3))  # doubled off-diagonal entries
        # d alpha / d lambda; the engine applies -delta_lambda * B_s
        d_alpha = components(2.0 / 3.0 * self.C * n) - self.gamma * np.asarray(state)
        df_dalpha = -components(n) * np.array([1, 1, 1, 2, 2, 2])
        derivatives = utilities.Derivatives()
        derivatives.df_dsigma_prime = gradient
        derivatives.dg_dsigma_prime = gradient
        derivatives.B_s = -d_alpha
        derivatives.H_s = df_dalpha * derivatives.B_s
        return derivatives


def tau_stabilised(model, amplitude):
    r3, tau = math.sqrt(3.0), 0.0
    for _ in range(200):
        plastic = (2 * amplitude - 2 * tau / model.G) / r3
        tau = model.k / r3 + model.C / (r3 * model.gamma) * math.tanh(model.gamma * plastic / 2)
    return tau


# %%
# Ten cycles at constant volume (all strains prescribed), five increments per quarter cycle:
model = ArmstrongFrederick()
result = element_tests.cyclic_simple_shear(model, amplitude=0.01, n_cycles=10, n_increments=5,
                                           drained=False, p0=100.0)
tau, gamma = result.stress[:, 3], result.strain[:, 3]
peaks = np.abs(tau[np.isclose(np.abs(gamma), 0.01)])
print("peaks of the last cycles:", np.round(peaks[-4:], 3), "kPa")
print(f"stabilised loop, closed form: {tau_stabilised(model, 0.01):.3f} kPa")

# %%
# Without the scales every backstress component would be measured relative to
# ``max(|alpha_i|, 1e-3)``: near each reversal, where the components pass through zero, the engine
# would then ask for an absolute accuracy of 1e-7 kPa. The same test takes more calls of the
# model's methods:


class Unscaled(ArmstrongFrederick):
    state_variable_scales = 1e-3  # the engine's default


unscaled = element_tests.cyclic_simple_shear(Unscaled(), amplitude=0.01, n_cycles=10,
                                             n_increments=5, drained=False, p0=100.0)
print(f"calls of the model's methods: {result.model_calls.sum()} with scales of 1 kPa, "
      f"{unscaled.model_calls.sum()} with the default")

# %%
fig, ax = plt.subplots(figsize=(5, 3.8), layout="constrained")
ax.plot(100 * gamma, tau, lw=1)
ax.axhline(tau_stabilised(model, 0.01), color="k", ls=":", lw=1, label="stabilised peak")
ax.axhline(-tau_stabilised(model, 0.01), color="k", ls=":", lw=1)
ax.set(xlabel="shear strain $\\gamma_{12}$ [%]", ylabel="$\\tau_{12}$ [kPa]")
ax.legend(loc="lower right")
plt.show()
