"""Modified Cam Clay, undrained: the error against the constant-volume closed form, for the
whole path in one increment and in 20, as STOL falls."""

import matplotlib.pyplot as plt
import numpy as np

from soilstep import models

M, lam, kap, nu = 1.2, 0.2, 0.04, 0.3
TRIAXIAL = np.array([1.0, -0.5, -0.5, 0.0, 0.0, 0.0])


def path_error(p0, p_c0, n, STOL):
    model = models.ModifiedCamClay(M, lam, kap, nu, p_c0)
    settings = model.settings
    settings.STOL = STOL
    model.settings = settings
    model.set_sigma_prime_tilde([p0, p0, p0, 0, 0, 0])
    error = 0.0
    for _ in range(n):
        model.set_Delta_epsilon_tilde(0.2 / n * TRIAXIAL)
        model.solve()
        p, q, p_c = model.p_prime, model.q, model.p_c
        if p_c == p_c0:
            continue  # still elastic
        p_c_exact = p_c0 * (p0 / p) ** (kap / (lam - kap))
        error = max(error, abs(p_c / p_c_exact - 1), abs(q / (M * np.sqrt(p * (p_c_exact - p))) - 1))
    return error


tolerances = np.logspace(-2, -7, 6)
fig, ax = plt.subplots(figsize=(5.5, 3.8), layout="constrained")
for (p0, p_c0), label in [((200.0, 200.0), "normally consolidated"),
                          ((150.0, 200.0), "lightly overconsolidated")]:
    for n, style in [(1, "o-"), (20, "s--")]:
        errors = [path_error(p0, p_c0, n, STOL) for STOL in tolerances]
        ax.loglog(tolerances, errors, style, ms=4, mfc="none",
                  label=f"{label}, {n} increment{'s' if n > 1 else ''}")
ax.loglog(tolerances, tolerances, "k:", lw=1, label="error = STOL")
ax.set(xlabel="STOL", ylabel="largest relative error of p'c and q")
ax.legend(fontsize="small")
