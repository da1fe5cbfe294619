#include "abstract/declarations.hpp"
#include "abstract/trampolines.hpp"

namespace py = pybind11;

namespace soilstep {

void declare_elastoplastic(py::module_& m) {
  py::class_<Elastoplastic, Elastic, PyElastoplastic>(m, "Elastoplastic")
      .def(py::init<>())
      .def_property("settings", &Elastoplastic::get_settings, &Elastoplastic::set_settings)
      .def("get_state_variables", &Elastoplastic::get_state_variables)
      .def("set_state_variables", &Elastoplastic::set_state_variables);
}

}  // namespace soilstep
