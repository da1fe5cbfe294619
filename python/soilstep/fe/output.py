"""Files a post-processor reads (ParaView, VisIt, or meshio itself): one record per converged
step of a body, written through meshio.

``Writer(body, "run.pvd")`` writes a VTU file per record and a PVD index of them (rewritten
at every record, so that it lists the records so far even if the analysis stops);
``Writer(body, "run.xdmf")`` writes an XDMF time series, complete when the writer is closed.
Pass the writer as ``on_step`` to :func:`~soilstep.fe.advance` or
:func:`~soilstep.fe.consolidate`::

    with fe.output.Writer(body, "results/footing.pvd") as writer:
        fe.advance(body, np.linspace(0.1, 1.0, 10), on_step=writer)
        fe.consolidate(body, fe.time_steps(1e8, 1e3), on_step=writer)

Each record holds the mesh (its vertices and cells: quadrilaterals, triangles, hexahedra or
tetrahedra) with the fields at the vertices (point data) and per element (cell data), and,
in a second series beside it (``footing_points.pvd``), the integration points as a cloud of
points with the fields there. The fields are those of :mod:`soilstep.fe.results`, in kN, m
and kPa, compression positive, with two changes for the readers: points and vectors have
three coordinates (z zero in plane strain), and the six stress components are in the order
xx, yy, zz, xy, yz, xz, in which the readers take a symmetric tensor.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from pathlib import Path
from typing import Any, Optional, Union

import numpy as np

from . import results
from .solid import Solid

__all__ = ["Writer", "mesh_of", "points_of", "TENSOR_ORDER"]

#: The positions of soilstep's stress vector (11, 22, 33, 12, 13, 23) in the files' order of
#: a symmetric tensor, xx, yy, zz, xy, yz, xz.
TENSOR_ORDER = (0, 1, 2, 3, 5, 4)

_FORMATS = (".pvd", ".xdmf")
_CLOCKS = ("step", "load_factor", "time")


def _meshio():
    try:
        import meshio
    except ImportError as error:  # an optional dependency, of the fe extra
        raise ImportError("writing files needs meshio: pip install 'soilstep[fe]'") from error
    return meshio


def _three(values: np.ndarray) -> np.ndarray:
    """Rows of two coordinates or components padded with a zero third one."""
    if values.shape[1] == 3:
        return np.ascontiguousarray(values)
    return np.hstack([values, np.zeros((values.shape[0], 3 - values.shape[1]))])


def _for_readers(fields: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
    """Fields as the files hold them: vectors of three components, the stress in the readers'
    tensor order."""
    out = {}
    for name, values in fields.items():
        if name == "displacement":
            values = _three(values)
        elif name == "stress":
            values = values[:, list(TENSOR_ORDER)]
        out[name] = np.ascontiguousarray(values, dtype=float)
    return out


def _positive(cells: np.ndarray, x: np.ndarray) -> np.ndarray:
    """The cells (rows of corner indices) turned where needed so that each is positively
    oriented, as the readers' cell measures and normals take them: triangles and
    quadrilaterals counter-clockwise (their normal along +z), tetrahedra of positive
    volume."""
    a = x[cells[:, 1]] - x[cells[:, 0]]
    if cells.shape[1] == 4 and x.shape[1] == 3:  # tetrahedra
        b, c = x[cells[:, 2]] - x[cells[:, 0]], x[cells[:, 3]] - x[cells[:, 0]]
        turned = np.einsum("ij,ij->i", np.cross(a, b), c) < 0
        cells[turned] = cells[turned][:, [0, 2, 1, 3]]
    else:  # triangles and quadrilaterals: the signed area about the corners
        corners = x[cells]
        following = np.roll(corners, -1, axis=1)
        area = (corners[..., 0] * following[..., 1] - following[..., 0] * corners[..., 1]).sum(1)
        turned = area < 0
        cells[turned] = cells[turned][:, ::-1]
    return cells


def _cells(body: Solid) -> list:
    """The mesh's cells as meshio takes them (its vertex order for each cell type), each
    with a positive orientation."""
    meshio = _meshio()
    from skfem.io.meshio import to_meshio

    results._linear_basis(body)  # refuses a mesh whose vertices cannot carry the fields
    blocks = []
    for block in to_meshio(body.mesh, encode_cell_data=False).cells:
        data = np.array(block.data)
        if block.type != "hexahedron":  # scikit-fem's hexahedra are positive already
            data = _positive(data, body.mesh.p.T)
        blocks.append(meshio.CellBlock(block.type, data))
    return blocks


def _mesh_data(body: Solid, points: dict) -> tuple[dict, dict]:
    """The point data (at the vertices) and cell data of the mesh's file, from the fields at
    the integration points."""
    cell_data = {name: [values] for name, values in
                 _for_readers(results.element_fields(body, points)).items()}
    return _for_readers(results.nodal_fields(body, points)), cell_data


def mesh_of(body: Solid):
    """The body's converged state as a :class:`meshio.Mesh`: the vertices (three coordinates)
    and cells of its mesh, the fields of :func:`~soilstep.fe.results.nodal_fields` as point
    data and those of :func:`~soilstep.fe.results.element_fields` as cell data."""
    return _mesh_of(body, _cells(body), results.point_fields(body))


def _mesh_of(body: Solid, cells: list, points: dict):
    point_data, cell_data = _mesh_data(body, points)
    return _meshio().Mesh(_three(body.mesh.p.T), cells, point_data=point_data,
                          cell_data=cell_data)


def points_of(body: Solid):
    """The body's integration points as a cloud of points (one vertex cell each), with the
    fields of :func:`~soilstep.fe.results.point_fields`, as a :class:`meshio.Mesh`."""
    return _points_of(body, results.point_fields(body))


def _points_of(body: Solid, points: dict):
    x = _three(results._coordinates(body).T)
    return _meshio().Mesh(x, [("vertex", np.arange(x.shape[0])[:, None])],
                          point_data=_for_readers(points))


class Writer:
    """Writes a body's converged state as one record of a time series at each call.

    Parameters
    ----------
    body : Solid or SaturatedSolid
    path : str or Path
        ``name.pvd``: a VTU file per record (``name_0000.vtu``, ...) beside a PVD index;
        ``name.xdmf``: one XDMF time series (with its ``name.h5`` when the data are in HDF5).
        The folder is made if it is not there.
    clock : {"step", "load_factor", "time"} or callable
        The time value of each record in the files: the record's number (the default, which
        always increases, through load steps and consolidation alike), the load factor, the
        body's time, or ``clock(body)``. The values must increase from record to record.
    start : bool
        Write the body's state now, before any step, as the first record.
    integration_points : bool
        Also write the integration points as a second series, ``name_points.pvd`` or
        ``name_points.xdmf``, with the exact values there.
    data_format : {"XML", "HDF"}, optional
        The XDMF files' data: inline in the XML, or in an HDF5 file beside it (needs h5py).
        By default HDF5 where h5py is installed.

    Call it (``writer()``, or ``writer(body, result)`` as ``on_step`` does) to write a
    record, and close it at the end (``close()``, or a ``with`` block), which an XDMF series
    needs to be complete. ``records`` lists what was written: the record's number, clock
    value, load factor, time and file names.
    """

    def __init__(self, body: Solid, path: Union[str, os.PathLike], *,
                 clock: Union[str, Callable[[Solid], float]] = "step", start: bool = True,
                 integration_points: bool = True,
                 data_format: Optional[str] = None) -> None:
        meshio = _meshio()
        self.body = body
        self.path = Path(path)
        self.format = self.path.suffix.lower()
        if self.format not in _FORMATS:
            raise ValueError(f"{self.path.name}: a .pvd (VTU files) or .xdmf file expected")
        if not callable(clock) and clock not in _CLOCKS:
            raise ValueError(f"clock must be one of {', '.join(_CLOCKS)} or a function of the "
                             f"body, got {clock!r}")
        self.clock = clock
        self.integration_points = bool(integration_points)
        self.records: list[dict[str, Any]] = []
        self._cells = _cells(body)
        self._closed = False
        self.path.parent.mkdir(parents=True, exist_ok=True)
        stem = self.path.with_suffix("")
        self._points_path = stem.with_name(stem.name + "_points" + self.format)
        self._series: list = []
        if self.format == ".xdmf":
            if data_format is None:
                try:
                    import h5py  # noqa: F401
                    data_format = "HDF"
                except ImportError:
                    data_format = "XML"
            if data_format not in ("XML", "HDF"):
                raise ValueError(f"data_format must be XML or HDF, got {data_format!r}")
            self._series = [meshio.xdmf.TimeSeriesWriter(self.path, data_format=data_format)]
            if self.integration_points:
                self._series.append(meshio.xdmf.TimeSeriesWriter(self._points_path,
                                                                 data_format=data_format))
            for series in self._series:
                series.__enter__()
            self._series[0].write_points_cells(_three(body.mesh.p.T), self._cells)
            if self.integration_points:
                n = results._coordinates(body).shape[1]
                self._series[1].write_points_cells(
                    _three(results._coordinates(body).T),
                    [("vertex", np.arange(n)[:, None])])
        if start:
            self()

    def __enter__(self) -> "Writer":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def _clock_value(self) -> float:
        body = self.body
        if callable(self.clock):
            value = float(self.clock(body))
        elif self.clock == "step":
            value = float(len(self.records))
        elif self.clock == "load_factor":
            value = float(body.load_factor)
        else:
            value = float(body.time)
        if self.records and not value > self.records[-1]["clock"]:
            name = self.clock if isinstance(self.clock, str) else "a function"
            raise ValueError(f"the clock ({name}) gives {value:g} after "
                             f"{self.records[-1]['clock']:g}: its values must increase from "
                             f"record to record")
        return value

    def __call__(self, body: Optional[Solid] = None, result: Any = None) -> None:
        """Write the body's converged state as the next record (``body`` and ``result`` as
        ``on_step`` passes them)."""
        if self._closed:
            raise ValueError("the writer is closed")
        if body is not None and body is not self.body:
            raise ValueError("this writer writes another body")
        body = self.body
        value = self._clock_value()
        index = len(self.records)
        record = {"record": index, "clock": value, "load_factor": float(body.load_factor),
                  "time": float(body.time), "files": []}
        # The fields at the points, read once for every representation of them.
        points = results.point_fields(body)
        if self.format == ".pvd":
            record["files"] = self._write_vtu(index, points)
        else:
            point_data, cell_data = _mesh_data(body, points)
            self._series[0].write_data(value, point_data=point_data, cell_data=cell_data)
            if self.integration_points:
                self._series[1].write_data(value, point_data=_for_readers(points))
            record["files"] = [str(self.path)] + ([str(self._points_path)]
                                                  if self.integration_points else [])
        self.records.append(record)
        if self.format == ".pvd":
            self._write_index(self.path, 0)
            if self.integration_points:
                self._write_index(self._points_path, 1)

    def _write_vtu(self, index: int, points: dict) -> list[str]:
        meshes = [(self.path, _mesh_of(self.body, self._cells, points))]
        if self.integration_points:
            meshes.append((self._points_path, _points_of(self.body, points)))
        names = []
        for index_path, mesh in meshes:
            stem = index_path.with_suffix("")
            name = stem.with_name(f"{stem.name}_{index:04d}.vtu")
            mesh.write(name)
            names.append(str(name))
        return names

    def _write_index(self, index_path: Path, which: int) -> None:
        """The PVD collection of the records so far: the files relative to it, with their
        clock values; written aside and moved into place, so that it is never half-written."""
        lines = ['<?xml version="1.0"?>',
                 '<VTKFile type="Collection" version="0.1" byte_order="LittleEndian">',
                 "  <Collection>"]
        for record in self.records:
            file = os.path.relpath(record["files"][which], index_path.parent)
            lines.append(f'    <!-- load factor {record["load_factor"]:.10g}, '
                         f'time {record["time"]:.10g} -->')
            lines.append(f'    <DataSet timestep="{record["clock"]:.17g}" group="" part="0" '
                         f'file="{Path(file).as_posix()}"/>')
        lines += ["  </Collection>", "</VTKFile>", ""]
        aside = index_path.with_name(index_path.name + ".tmp")
        aside.write_text("\n".join(lines), encoding="utf-8")
        os.replace(aside, index_path)

    def close(self) -> None:
        """Finish the files (an XDMF series is written out here); closing again does
        nothing."""
        if self._closed:
            return
        self._closed = True
        for series in self._series:
            series.__exit__(None, None, None)
