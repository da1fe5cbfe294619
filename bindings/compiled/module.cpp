#include "compiled/declarations.hpp"

namespace py = pybind11;

// The class derives from Elastoplastic, which soilstep.abstract registers; Settings and
// Derivatives come from soilstep.utilities.
PYBIND11_MODULE(_compiled, m) {
  m.doc() = "Native models whose operations are compiled Python functions; many points at once.";
  py::module_::import("soilstep.utilities");
  py::module_::import("soilstep.abstract");
  soilstep::declare_compiled_model(m);
  soilstep::declare_many_points(m);
}
