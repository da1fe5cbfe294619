"""Fields drawn on a two-dimensional mesh with matplotlib (needs matplotlib:
``pip install 'soilstep[plot]'``)::

    import matplotlib.pyplot as plt
    from soilstep.fe import plots

    fig, ax = plt.subplots()
    filled = plots.contour(body, "pore_pressure", ax=ax, deformed=20.0)
    fig.colorbar(filled, ax=ax, label="excess pore pressure [kPa]")
"""

from __future__ import annotations

from typing import Any, Optional, Union

import numpy as np
import numpy.typing as npt

from . import results
from .solid import Solid

__all__ = ["contour", "vertex_field"]


def _pyplot():
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:  # an optional dependency
        raise ImportError("plotting needs matplotlib; install it with: "
                          "pip install 'soilstep[plot]'") from error
    return plt


def vertex_field(body: Solid, field: Union[str, npt.ArrayLike],
                 component: Optional[int] = None) -> np.ndarray:
    """One value at each vertex of the mesh: a field of
    :func:`~soilstep.fe.results.nodal_fields` by name (of a vector or the stress, one
    ``component``; the displacement's length without one), or the given values themselves
    (one per vertex)."""
    n = body.mesh.p.shape[1]
    if not isinstance(field, str):
        values = np.asarray(field, dtype=float)
        if values.shape != (n,):
            raise ValueError(f"values of shape {values.shape}; one per vertex, ({n},), "
                             f"expected")
        return values
    fields = results.nodal_fields(body)
    if field not in fields:
        raise ValueError(f"no field {field!r}; this body has {', '.join(fields)}")
    values = fields[field]
    if values.ndim == 1:
        if component is not None:
            raise ValueError(f"{field} is a scalar field: no component")
        return values
    if component is None:
        if field != "displacement":
            raise ValueError(f"give the component of {field} to draw (0 to "
                             f"{values.shape[1] - 1})")
        return np.linalg.norm(values, axis=1)
    if component not in range(values.shape[1]):
        raise ValueError(f"component {component!r} of {field}, which has "
                         f"{values.shape[1]}")
    return values[:, component]


def contour(body: Solid, field: Union[str, npt.ArrayLike], component: Optional[int] = None,
            *, ax: Any = None, deformed: float = 0.0, levels: Any = None,
            cmap: Any = "viridis", mesh: bool = True, mesh_color: str = "0.15",
            mesh_width: float = 0.4, **options: Any) -> Any:
    """Filled contours of a field on a two-dimensional mesh of quadrilaterals or triangles,
    with the mesh's lines.

    Parameters
    ----------
    body : Solid or SaturatedSolid
    field : str or array_like
        A field of :func:`~soilstep.fe.results.nodal_fields` by name (``"pore_pressure"``,
        ``"displacement"``, ``"stress"``, ``"p_prime"``, ``"q"``, ``"state_p_c"``,
        ``"plastic"``, ...), or one value per vertex of the mesh (a snapshot kept from an
        earlier step).
    component : int, optional
        The component of a vector or the stress (0 to 5: 11, 22, 33, 12, 13, 23); the
        displacement's length when none is given.
    ax : matplotlib Axes, optional
        Default: the current Axes.
    deformed : float
        Draw on the mesh displaced by this many times the body's displacements (0: the mesh
        as it was made).
    levels, cmap, **options
        As :meth:`matplotlib.axes.Axes.tricontourf` takes them.
    mesh : bool
        Draw the elements' edges (``mesh_color``, ``mesh_width``).

    Returns
    -------
    matplotlib.tri.TriContourSet
        The filled contours, for a colorbar: ``fig.colorbar(contour(...), ax=ax)``.
    """
    if body.dim != 2:
        raise ValueError(f"contours are drawn on two-dimensional meshes, not a {body.dim}-"
                         f"dimensional one")
    plt = _pyplot()
    from matplotlib.collections import LineCollection
    import matplotlib.tri as mtri

    values = vertex_field(body, field, component)
    x = body.mesh.p.T.copy()
    if deformed:
        x += deformed * results.vertex_displacements(body)
    t = body.mesh.t
    # Each quadrilateral is drawn as two triangles.
    triangles = t.T if t.shape[0] == 3 else np.vstack([t[[0, 1, 2]].T, t[[0, 2, 3]].T])
    ax = plt.gca() if ax is None else ax
    filled = ax.tricontourf(mtri.Triangulation(x[:, 0], x[:, 1], triangles), values,
                            levels=levels, cmap=cmap, **options)
    if mesh:
        edges = x[body.mesh.facets.T]  # (edges, 2 ends, 2 coordinates)
        ax.add_collection(LineCollection(edges, colors=mesh_color, linewidths=mesh_width))
    ax.set_aspect("equal")
    return filled
