r"""
A model of your own, checked and run
====================================

A von Mises model with saturating (exponential) isotropic hardening, written from scratch on
:class:`soilstep.abstract.Elastoplastic`, its derivatives checked with
:func:`soilstep.check_derivatives`, then run through an undrained triaxial test.

The yield function is :math:`f = q - k` with associated flow, and the yield stress tends to
:math:`k_\infty` as plastic deviatoric strain accumulates:

.. math::

   \mathrm dk = b\,(k_\infty - k)\,\mathrm d\varepsilon_q^p,
   \qquad k = k_\infty - (k_\infty - k_0)\,e^{-b\,\varepsilon_q^p}.

For this flow rule :math:`\mathrm d\varepsilon_q^p = \delta\lambda`, and the engine changes the
state by :math:`-\delta\lambda\,B_s`, so :math:`B_s = [-b(k_\infty - k)]`; with
:math:`\partial f/\partial k = -1`, consistency asks for :math:`H_s = [b(k_\infty - k)]`.
"""

import matplotlib.pyplot as plt
import numpy as np

import soilstep
from soilstep import abstract, element_tests, utilities


class SaturatingVonMises(abstract.Elastoplastic):
    """f = q - k, dk = b (k_inf - k) d eps_q^p. Moduli and stresses in kPa; state: k [kPa]."""

    state_names = ("k",)

    def __init__(self, K, G, k0, k_inf, b):
        super().__init__()  # required, with no arguments
        self.D_e = self.compute_isotropic_linear_elastic_matrix(K, G)
        self.G, self.k, self.k_inf, self.b = G, k0, k_inf, b

    def compute_D_e(self, sigma_prime, Delta_epsilon):
        return self.D_e

    def get_state_variables(self):
        return np.array([self.k])

    def set_state_variables(self, state):
        self.k = state[0]

    def compute_f(self, sigma_prime, state):
        return self.compute_q(sigma_prime) - state[0]

    def compute_derivatives(self, sigma_prime, state):
        p, q = self.compute_p_prime(sigma_prime), self.compute_q(sigma_prime)
        gradient = self.compute_dq_dsigma_prime(sigma_prime, self.compute_s(sigma_prime, p), q)
        rate = self.b * (self.k_inf - state[0])  # dk / d eps_q^p
        derivatives = utilities.Derivatives()
        derivatives.df_dsigma_prime = gradient
        derivatives.dg_dsigma_prime = gradient
        derivatives.B_s = np.array([-rate])
        derivatives.H_s = np.array([rate])
        return derivatives


model = SaturatingVonMises(K=20000.0, G=10000.0, k0=50.0, k_inf=150.0, b=40.0)

# %%
# Check the derivatives at a stress with shear components (a wrong shear factor would not
# show at a stress without them) and a state between k0 and k_inf:
report = soilstep.check_derivatives(model, [180.0, 90.0, 60.0, 25.0, -10.0, 5.0], [80.0])
print(report)

# %%
# The check catches the faults most often made. Here the hardening term has the wrong sign,
# as if the state changed by +delta_lambda * B_s:


class WrongSign(SaturatingVonMises):
    def compute_derivatives(self, sigma_prime, state):
        derivatives = super().compute_derivatives(sigma_prime, state)
        derivatives.B_s = -derivatives.B_s
        return derivatives


faulty = soilstep.check_derivatives(WrongSign(20000.0, 10000.0, 50.0, 150.0, 40.0),
                                    [180.0, 90.0, 60.0, 25.0, -10.0, 5.0], [80.0])
print(faulty["H"])

# %%
# Undrained triaxial compression from p' = 100 kPa. Along this path q and the plastic
# deviatoric strain are tied by the hardening law, q = k(eps_q^p), with
# eps_q^p = eps_q - q / (3G): every computed point must lie on that curve.
result = element_tests.triaxial(model, drained=False, axial_strain=0.05, n_increments=50,
                                 p0=100.0)
eps_q_p = result.eps_q - result.q / (3.0 * model.G)
yielded = eps_q_p > 1e-12
k_exact = 150.0 - (150.0 - 50.0) * np.exp(-40.0 * eps_q_p[yielded])
print(f"largest relative difference from the hardening law: "
      f"{np.max(np.abs(result.q[yielded] / k_exact - 1)):.1e}")

fig, ax = plt.subplots(figsize=(5, 3.6), layout="constrained")
ax.plot(100 * result.eps_q, result.q, "o", ms=3, mfc="none", label="soilstep")
grid = np.linspace(0, eps_q_p.max(), 100)
ax.plot(100 * (grid + (150.0 - 100.0 * np.exp(-40.0 * grid)) / (3 * model.G)),
        150.0 - 100.0 * np.exp(-40.0 * grid), "k-", lw=1, label="hardening law")
ax.axhline(150.0, color="k", ls=":", lw=1)
ax.set(xlabel="deviatoric strain [%]", ylabel="q [kPa]")
ax.legend()
plt.show()
