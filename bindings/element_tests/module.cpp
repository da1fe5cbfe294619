#include "element_tests/declarations.hpp"

namespace py = pybind11;

// The mixed-control driver of element tests in native code, for every kind of model: Python
// models from soilstep.abstract (their methods called through the engine's trampolines),
// compiled models from soilstep._compiled (run without the interpreter) and models written in
// C++. A module of its own, as the material points are, because it needs the classes of both.
PYBIND11_MODULE(_element_tests, m) {
  m.doc() = "The element-test driver: mixed stress and strain control of one material point.";
  py::module_::import("soilstep.utilities");
  py::module_::import("soilstep.abstract");
  py::module_::import("soilstep._compiled");
  soilstep::declare_element_test_run(m);
  soilstep::declare_small_systems(m);
}
