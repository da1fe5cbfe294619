#include "points/declarations.hpp"

namespace py = pybind11;

// Python models come from soilstep.abstract, compiled ones from soilstep._compiled; both
// register their classes before points of them can be integrated here.
PYBIND11_MODULE(_points, m) {
  m.doc() = "Many material points of one model: stresses, state variables and tangents.";
  py::module_::import("soilstep.utilities");
  py::module_::import("soilstep.abstract");
  py::module_::import("soilstep._compiled");
  soilstep::declare_material_update(m);
}
