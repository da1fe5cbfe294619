/*
 * Exposes the numeric fields of Settings to Python as properties, each going through its getter
 * and setter. The solver and method strings are not among them, which is why the _schemes and
 * _testing modules offer functions of their own for the scheme.
 */
#include <pybind11/pybind11.h>

#include "types/settings.hpp"
#include "utilities/declarations.hpp"

namespace py = pybind11;

namespace soilstep {

void declare_settings(py::module_& m) {
  py::class_<Settings>(m, "Settings")
      .def(py::init<>())
      .def_property("FTOL", &Settings::get_FTOL, &Settings::set_FTOL)
      .def_property("LTOL", &Settings::get_LTOL, &Settings::set_LTOL)
      .def_property("STOL", &Settings::get_STOL, &Settings::set_STOL)
      .def_property("EPS", &Settings::get_EPS, &Settings::set_EPS)
      .def_property("DT_MIN", &Settings::get_DT_MIN, &Settings::set_DT_MIN)
      .def_property("MAXITS_YSI", &Settings::get_MAXITS_YSI, &Settings::set_MAXITS_YSI)
      .def_property("MAXITS_YSC", &Settings::get_MAXITS_YSC, &Settings::set_MAXITS_YSC)
      .def_property("NSUB", &Settings::get_NSUB, &Settings::set_NSUB);
}

}  // namespace soilstep
