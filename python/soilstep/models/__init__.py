"""Ready-made constitutive models, written on ``soilstep.abstract`` as any user model is.

Each class is short on purpose: copy one and change it to start a model of your own.

Conventions shared by every model here:

* effective stress, compression positive; p′ = (σ′11 + σ′22 + σ′33)/3 and
  q = √(3/2 · s:s) with s the deviatoric stress;
* stresses and moduli in any one consistent unit (kPa in the examples); strains are
  dimensionless, volumetric strain εv positive in compression;
* stress tensors are 3x3 arrays; gradients returned in ``Derivatives`` hold doubled
  off-diagonal entries, so that their upper triangle read as (11, 22, 33, 12, 13, 23) is the
  derivative with respect to the six stress-vector components;
* during plastic flow the state changes by −δλ·B_s, so that consistency asks for
  sum(H_s) = Σ_i (∂f/∂state_i)·B_s_i; ``soilstep.check_derivatives`` checks exactly that.

``state_names`` lists each model's state variables in the order of
``get_state_variables()``; ``strength_lines()`` gives the model's critical state or failure
lines in the p′–q plane (:class:`StrengthLine`), which the plots of element tests draw.
"""

from .cam_clay import ModifiedCamClay
from .dafalias_manzari import DafaliasManzari
from .drucker_prager import DruckerPrager
from .elastic import LinearElastic
from .mohr_coulomb import MohrCoulomb
from .lines import StrengthLine
from .von_mises import VonMises

__all__ = ["LinearElastic", "VonMises", "DruckerPrager", "ModifiedCamClay", "MohrCoulomb",
           "DafaliasManzari", "StrengthLine"]
