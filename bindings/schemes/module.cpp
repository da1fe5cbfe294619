// The explicit scheme of a model, which the Settings record keeps out of Python's reach.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "elastoplastic/elastoplastic.hpp"
#include "guarded.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_schemes, m) {
  m.doc() = "Choice of the explicit substepping scheme of an elastoplastic model.";
  m.def(
      "set_method",
      [](soilstep::Elastoplastic& model, const std::string& method) {
        // The guard runs before either assignment, so if it throws, the model keeps its former
        // scheme. After it, solver is set along with method, so one call moves a model from
        // another solver to the explicit one.
        soilstep::check_solve_flag<soilstep::Access::write>(model, "set_scheme");
        model.settings.solver = "Explicit";
        model.settings.method = method;
      },
      py::arg("model"), py::arg("method"));
  m.def(
      "get_method",
      [](const soilstep::Elastoplastic& model) {
        soilstep::check_solve_flag<soilstep::Access::read>(model, "get_scheme");
        return model.settings.method;
      },
      py::arg("model"));
}
