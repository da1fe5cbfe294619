"""Armstrong-Frederick kinematic hardening: the peak shear stress after 20 strain cycles
against the closed form of the stabilised loop, one increment per quarter cycle."""

import math

import matplotlib.pyplot as plt
import numpy as np

import soilstep
from soilstep import abstract, utilities
from soilstep.stress import to_tensor as tensor
from soilstep.stress import to_vector as components


class ArmstrongFrederick(abstract.Elastoplastic):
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
        return sigma_prime - np.trace(sigma_prime) / 3 * np.eye(3) - tensor(state)

    def compute_f(self, sigma_prime, state):
        xi = self._xi(sigma_prime, state)
        return math.sqrt(1.5 * np.sum(xi * xi)) - self.k

    def compute_derivatives(self, sigma_prime, state):
        xi = self._xi(sigma_prime, state)
        n = 1.5 * xi / math.sqrt(1.5 * np.sum(xi * xi))
        d_alpha = components(2.0 / 3.0 * self.C * n) - self.gamma * np.asarray(state)
        derivatives = utilities.Derivatives()
        derivatives.df_dsigma_prime = derivatives.dg_dsigma_prime = n * (2.0 - np.eye(3))
        derivatives.B_s = -d_alpha
        derivatives.H_s = -components(n) * np.array([1, 1, 1, 2, 2, 2]) * derivatives.B_s
        return derivatives


def last_peak(model, amplitude=0.01, cycles=20):
    model.set_sigma_prime_tilde([100, 100, 100, 0, 0, 0])
    for step in [amplitude] + [-amplitude, -amplitude, amplitude, amplitude] * cycles:
        model.set_Delta_epsilon_tilde([0, 0, 0, step, 0, 0])
        model.solve()
    return model.sigma_prime_tilde[3]


def tau_stabilised(model, amplitude=0.01):
    r3, tau = math.sqrt(3.0), 0.0
    for _ in range(200):
        plastic = (2 * amplitude - 2 * tau / model.G) / r3
        tau = model.k / r3 + model.C / (r3 * model.gamma) * math.tanh(model.gamma * plastic / 2)
    return tau


exact = tau_stabilised(ArmstrongFrederick())
fig, ax = plt.subplots(figsize=(5.5, 3.8), layout="constrained")
for scheme, tolerances in [("ModifiedEuler", np.logspace(-2, -5, 4)),
                           ("RKDP", np.logspace(-3, -5, 3))]:
    errors = []
    for STOL in tolerances:
        model = ArmstrongFrederick()
        soilstep.set_scheme(model, scheme)
        settings = model.settings
        settings.STOL = STOL
        model.settings = settings
        errors.append(abs(last_peak(model) / exact - 1))
    ax.loglog(tolerances, errors, "o-", ms=4, mfc="none", label=scheme)
ax.loglog([1e-5, 1e-2], [1e-5, 1e-2], "k:", lw=1, label="error = STOL")
ax.set(xlabel="STOL", ylabel="relative error of the peak shear stress")
ax.legend()
