"""Abstract base classes."""

import sys
from collections.abc import Sequence
from typing import Optional

import numpy as np
import numpy.typing as npt

from .utilities import Derivatives, Settings

if sys.version_info >= (3, 11):
    from typing import Self
else:
    from typing_extensions import Self

_Array = npt.NDArray[np.float64]
_ArrayLike = npt.ArrayLike

class Model:
    """One material point: effective stress (compression positive), the next strain increment,
    and the measures derived from the stress. Vectors are (11, 22, 33, 12, 13, 23)."""

    def __init__(self) -> None: ...
    def initialise_log(self, severity: str, /) -> None:
        """Set the process-wide log severity: verbose, debug, info, warning, error, fatal, none."""
    def check_inputs(self, name: str, n_parameters: int, n_state: int,
                     n_parameters_expected: int, n_state_expected: int, /) -> bool:
        """True when the counts agree; otherwise ValueError."""
    def set_model_name(self, name: str, /) -> None: ...
    def set_model_type(self, type: str, /) -> None: ...
    def get_model_name(self) -> str: ...
    def get_model_type(self) -> str: ...
    def set_sigma_prime_tilde(self, sigma_prime_tilde: _ArrayLike, /) -> None: ...
    def get_sigma_prime_tilde(self) -> _Array: ...
    def set_Delta_epsilon_tilde(self, Delta_epsilon_tilde: _ArrayLike, /) -> None:
        """The strain increment (engineering shear strains) that the next solve applies."""
    def get_p_prime(self) -> float: ...
    def compute_p_prime(self, sigma_prime: _ArrayLike, /) -> float: ...
    def compute_q(self, sigma_prime: _ArrayLike, /) -> float: ...
    def compute_s(self, sigma_prime: _ArrayLike, p: float, /) -> _Array: ...
    def compute_dq_dsigma_prime(self, sigma_prime: _ArrayLike, s: _ArrayLike, q: float,
                                /) -> _Array:
        """Gradient of q with doubled off-diagonal entries (zero when q is 0)."""
    def get_q(self) -> float: ...
    @property
    def p_prime(self) -> float: ...
    @property
    def q(self) -> float: ...
    @property
    def sigma_prime_tilde(self) -> _Array: ...
    @property
    def I_1(self) -> float: ...
    @property
    def I_2(self) -> float: ...
    @property
    def I_3(self) -> float: ...
    @property
    def J_1(self) -> float: ...
    @property
    def J_2(self) -> float: ...
    @property
    def J_3(self) -> float: ...
    def solve(self) -> None:
        """Integrate the current strain increment."""
    def copy(self) -> Self:
        """An independent copy in the current state: stress, state variables, settings and
        every instance attribute (installed by ``soilstep``; models also pickle)."""

class Elastic(Model):
    """Base of elastic models. Subclasses define ``compute_D_e(sigma_prime, Delta_epsilon)``
    (3x3, 3x3 -> 6x6), ``get_state_variables()`` and ``set_state_variables(state)``."""

    def __init__(self) -> None: ...
    def compute_Delta_epsilon_vol(self, Delta_epsilon: _ArrayLike, /) -> float: ...
    def compute_K_Butterfield(self, p_prime: float, Delta_epsilon_vol: float, kappa: float,
                              tol: float, /) -> float:
        """Secant bulk modulus of ln v = const - kappa ln p' (tangent p'/kappa for a zero
        volumetric strain increment)."""
    def compute_G_given_K_nu(self, K: float, nu: float, /) -> float: ...
    def compute_isotropic_linear_elastic_matrix(self, K: float, G: float, /) -> _Array:
        """6x6 isotropic matrix; ValueError unless K > 0 and G > 0."""
    def solve_with_tangent(self, kind: str = "consistent",
                           components: Optional[Sequence[int]] = None) -> _Array:
        """Integrate the current strain increment, as ``solve`` does, and return the 6x6
        tangent operator (stress increment per strain increment, engineering shear strains):
        ``"elastic"``, the elastic matrix at the end of the increment; ``"continuum"``, the
        elastoplastic matrix at the end state (the elastic one where the increment ends
        elastic); ``"consistent"``, the derivative of the integrated stress with respect to
        the strain increment, substepping included. ``components`` (0 to 5: 11, 22, 33, 12,
        13, 23) limits the consistent tangent to those columns, the others NaN: where only
        three strain components change, as in plane strain (0, 1, 3), that costs about half.
        ValueError for another kind, or for an increment already integrated; a tangent that
        cannot be formed leaves the model as it was."""
    def get_state_variables(self) -> _Array:
        """Your model's state variables (an array-like of any length; empty for none)."""
    def set_state_variables(self, state: _ArrayLike, /) -> None:
        """Store the state variables the engine hands back after an increment."""
    def compute_D_e(self, sigma_prime: _Array, Delta_epsilon: _Array, /) -> _ArrayLike:
        """Defined by your subclass: the 6x6 elastic matrix at the 3x3 stress for the 3x3
        strain-increment tensor (engineering shear strains off the diagonal; a zero tensor asks
        for the tangent). Not a method of the base class itself."""

class Elastoplastic(Elastic):
    """Base of elastoplastic models. Subclasses additionally define
    ``compute_f(sigma_prime, state) -> float``,
    ``compute_derivatives(sigma_prime, state) -> utilities.Derivatives`` and optionally
    ``compute_elastic_state_variable_increment(sigma_prime, state, Delta_epsilon_tilde)``,
    ``compute_strain_state_variable_increment(sigma_prime, state, Delta_epsilon_tilde)`` (state
    variables that follow the strain, such as a void ratio) and
    ``compute_loading_start_state(sigma_prime, state)`` (a state reset where a plastic part
    starts, such as a memory of the last load reversal). The engine asks once per solve
    whether the class defines each of the last two; a model that defines neither is
    integrated exactly as before.

    A subclass may also declare the class attribute ``state_variable_scales`` (a positive
    number for every state variable, or a sequence with one each; 1e-3 when absent or None): the
    substep error of state variable i is measured relative to the larger of its estimate's
    magnitude and this scale, so state variables may start at zero or change sign.

    ``solve`` raises ``RuntimeError`` when it is called again on a model that is still solving
    (from another thread or from one of the model's own methods), and ``ValueError`` for
    settings that cannot work or a yield value that is not a number."""

    def __init__(self) -> None: ...
    @property
    def settings(self) -> Settings:
        """A copy of the integration settings; assign a record back to change them."""
    @settings.setter
    def settings(self, value: Settings, /) -> None: ...
    def get_state_variables(self) -> _Array: ...
    def set_state_variables(self, state: _ArrayLike, /) -> None: ...
    def compute_f(self, sigma_prime: _Array, state: _Array, /) -> float:
        """Defined by your subclass: the yield function, negative inside the elastic region."""
    def compute_derivatives(self, sigma_prime: _Array, state: _Array, /) -> Derivatives:
        """Defined by your subclass: gradients of the yield function and the plastic potential
        (3x3, doubled off-diagonal entries), H_s (only its sum is used) and B_s (the state
        changes by -delta_lambda * B_s during plastic flow)."""
    def compute_elastic_state_variable_increment(self, sigma_prime: _Array, state: _Array,
                                                 Delta_epsilon_tilde: _Array, /) -> _ArrayLike:
        """Optional in your subclass: the change of the state variables over an elastic strain
        increment; none by default."""
    def compute_strain_state_variable_increment(self, sigma_prime: _Array, state: _Array,
                                                Delta_epsilon_tilde: _Array,
                                                /) -> _ArrayLike:
        """Optional in your subclass: the change of the state variables that follow the strain
        increment ``Delta_epsilon_tilde`` (6 entries, engineering shear strains) directly, at
        the 3x3 stress and the state, zero for the others; an array of the state's length.
        For a void ratio e at index k: ``-(1 + state[k]) * (de[0] + de[1] + de[2])``. The
        engine adds it over the elastic part of an increment (from its start), at every stage
        of the plastic part (with the stage's own strain, next to -delta_lambda * B_s, so that
        the error control measures it) and in the elastic trials of the yield-surface
        intersection; the drift correction, which moves no strain, does not call it."""
    def compute_loading_start_state(self, sigma_prime: _Array, state: _Array,
                                    /) -> _ArrayLike:
        """Optional in your subclass: the state from which the plastic part of an increment is
        integrated, given the 3x3 stress and the state where it starts (after the elastic
        part and the strain-following increment over it); an array of the state's length.
        Called once at the start of every plastic part, also when the increment is plastic
        from its start; not for a fully elastic increment."""
    def compute_derivatives_jacobian(self, sigma_prime: _Array, state: _Array,
                                     /) -> _ArrayLike:
        """Optional, defined by your subclass for the consistent tangent: the Jacobian of the
        derivatives, a (13 + n, 6 + n) array. Rows: the vector forms (11, 22, 33, 12, 13, 23)
        of df_dsigma_prime and dg_dsigma_prime, the sum of H_s, the entries of B_s; columns:
        the stress vector (each shear stress counted once) and the n state variables. Without
        it the tangent takes differences of compute_derivatives."""
    def compute_D_e_jacobian(self, sigma_prime: _Array, Delta_epsilon: _Array,
                             /) -> _ArrayLike:
        """Optional, defined by your subclass for the consistent tangent: how compute_D_e
        changes with its arguments, a (36, 12) array. Rows: the entries of D_e row by row;
        columns: the stress vector (each shear stress counted once) and the strain-increment
        vector (engineering shear strains, as the tensor holds them). Without it the tangent
        takes differences of compute_D_e, unless D_e does not change along a probe
        direction."""
