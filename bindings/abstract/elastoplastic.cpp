/*
 * Binds Elastoplastic to Python on top of the Elastic binding, which has to be registered first.
 * PyElastoplastic carries the engine's virtual calls to Python methods, and settings and state
 * variables pass through guarded.
 */
#include "abstract/declarations.hpp"
#include "abstract/trampolines.hpp"
#include "guarded.hpp"

namespace py = pybind11;

namespace soilstep {

void declare_elastoplastic(py::module_& m) {
  // These are constexpr because guarded takes them as template arguments.
  constexpr Access read = Access::read, write = Access::write;
  py::class_<Elastoplastic, Elastic, PyElastoplastic>(m, "Elastoplastic")
      .def(py::init<>())
      .def_property("settings", guarded<read>("settings", &Elastoplastic::get_settings),
                    guarded<write>("settings", &Elastoplastic::set_settings))
      .def("get_state_variables",
           guarded<read>("get_state_variables", &Elastoplastic::get_state_variables))
      .def("set_state_variables",
           guarded<write>("set_state_variables", &Elastoplastic::set_state_variables));
}

}  // namespace soilstep
