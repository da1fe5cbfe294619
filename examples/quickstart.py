"""Set a stress on a model and print its measures."""

from soilstep import abstract

model = abstract.Model()
model.set_sigma_prime_tilde([200.0, 100.0, 100.0, 0.0, 0.0, 0.0])
print(f"p' = {model.p_prime:g} kPa, q = {model.q:g} kPa")
print(f"I_1 = {model.I_1:g}, I_2 = {model.I_2:g}, I_3 = {model.I_3:g}")
print(f"J_1 = {model.J_1:g}, J_2 = {model.J_2:g}, J_3 = {model.J_3:g}")
