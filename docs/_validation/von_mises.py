"""Von Mises: proportional straining against the closed form, and the error on a path that
turns the stress deviator as STOL falls."""

import math

import matplotlib.pyplot as plt
import numpy as np

from soilstep import models

K, G, q_y, p0 = 1000.0, 500.0, 100.0, 100.0
ISOCHORIC = np.array([1.0, -0.5, -0.5, 0.0, 0.0, 0.0])  # triaxial, eps_q = 1


def with_STOL(model, STOL):
    if STOL is not None:
        settings = model.settings
        settings.STOL = STOL
        model.settings = settings
    return model


fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(9, 3.6), layout="constrained")
eq = np.linspace(0.0, 0.2, 21)
for H in (200.0, 0.0, -300.0):
    model = models.VonMises(K, G, q_y, H)
    model.set_sigma_prime_tilde([p0, p0, p0, 0, 0, 0])
    q = [0.0]
    for _ in eq[1:]:
        model.set_Delta_epsilon_tilde(0.01 * ISOCHORIC)
        model.solve()
        q.append(model.q)
    exact = np.where(3 * G * eq <= q_y, 3 * G * eq, q_y + 3 * G * H / (3 * G + H) * (eq - q_y / (3 * G)))
    ax1.plot(100 * eq, exact, "k-", lw=1)
    ax1.plot(100 * eq, q, "o", ms=4, mfc="none", label=f"H = {H:g} kPa")
ax1.set(xlabel="deviatoric strain [%]", ylabel="q [kPa]", title="proportional straining")
ax1.legend()

# Perfect plasticity under a constant deviatoric strain rate E from s0 on the surface: with
# n = E/|E| and x = s:n, x = R tanh(2G|E|t/R + artanh(x0/R)), R = sqrt(2/3) k.
s0 = np.diag([2.0 / 3.0, -1.0 / 3.0, -1.0 / 3.0]) * q_y
E = np.array([[0.0, 0.002, 0.0], [0.002, 0.01, 0.0], [0.0, 0.0, -0.01]])


def rotating(fraction):
    R = math.sqrt(2.0 / 3.0) * q_y
    n = E / np.linalg.norm(E)
    x0 = np.sum(s0 * n)
    m = (s0 - x0 * n) / np.linalg.norm(s0 - x0 * n)
    x = R * math.tanh(2 * G * np.linalg.norm(E) * fraction / R + math.atanh(x0 / R))
    return x * n + math.sqrt(R * R - x * x) * m


def vector(t):
    return np.array([t[0, 0], t[1, 1], t[2, 2], t[0, 1], t[0, 2], t[1, 2]])


expected = vector(p0 * np.eye(3) + rotating(1.0))
tolerances = np.logspace(-2, -7, 11)
errors = []
for STOL in tolerances:
    model = with_STOL(models.VonMises(K, G, q_y), STOL)
    model.set_sigma_prime_tilde(vector(p0 * np.eye(3) + s0))
    strain = vector(E)
    strain[3:] *= 2  # engineering shear strain
    model.set_Delta_epsilon_tilde(strain)
    model.solve()
    errors.append(np.max(np.abs(model.sigma_prime_tilde - expected)) / np.linalg.norm(expected))
ax2.loglog(tolerances, errors, "o-", ms=4)
ax2.loglog(tolerances, tolerances, "k:", lw=1, label="error = STOL")
ax2.set(xlabel="STOL", ylabel="relative stress error", title="turning deviator, one increment")
ax2.legend()
