// The benchmark's reference model: Modified Cam Clay in C++, bound for benchmarks/compiled.py.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "benchmark/native_mcc.hpp"

namespace py = pybind11;
using namespace soilstep;

PYBIND11_MODULE(_benchmark, m) {
  m.doc() = "A model written in C++ against the engine, for benchmarks only; not public.";
  // Importing this module registers Elastoplastic with pybind11. It has to come before the class
  // below names that type as its base, or creating the class would fail.
  py::module_::import("soilstep.abstract");
  // No trampoline class is given, so the engine's virtual calls stay in C++.
  py::class_<NativeModifiedCamClay, Elastoplastic>(m, "NativeModifiedCamClay")
      .def(py::init<double, double, double, double, double>(), py::arg("M"),
           py::arg("lambda_"), py::arg("kappa"), py::arg("nu"), py::arg("p_c"))
      .def("get_state_variables", &NativeModifiedCamClay::get_state_variables)
      .def("set_state_variables", &NativeModifiedCamClay::set_state_variables)
      .def("initialise_log", &NativeModifiedCamClay::initialise_log);
}
