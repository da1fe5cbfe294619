"""Checks of a model's own derivatives against finite differences of its functions: the
gradients and hardening terms (:func:`check_derivatives`), and the Jacobian of those
derivatives that a model may give for the consistent tangent
(:func:`check_derivatives_jacobian`), and the Jacobian of its elastic matrix
(:func:`check_D_e_jacobian`)."""

from .derivatives import DerivativeReport, QuantityCheck, check_derivatives
from .jacobian import JacobianReport, check_D_e_jacobian, check_derivatives_jacobian

__all__ = ["check_derivatives", "DerivativeReport", "QuantityCheck",
           "check_derivatives_jacobian", "check_D_e_jacobian", "JacobianReport"]
