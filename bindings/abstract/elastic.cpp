/*
 * Binds Elastic to Python as a subclass of Model, with PyElastic forwarding the engine's virtual
 * calls to methods of a Python subclass. The formula helpers are bound directly, while the state
 * accessors go through guarded. Model must already be registered, because pybind11 looks up the
 * base when the class is created.
 */
#include <optional>
#include <vector>

#include "abstract/declarations.hpp"
#include "abstract/trampolines.hpp"
#include "guarded.hpp"

namespace py = pybind11;

namespace soilstep {

void declare_elastic(py::module_& m) {
  py::class_<Elastic, Model, PyElastic>(m, "Elastic")
      .def(py::init<>())
      .def("compute_Delta_epsilon_vol", &Elastic::compute_Delta_epsilon_vol)
      .def("compute_K_Butterfield", &Elastic::compute_K_Butterfield)
      .def("compute_G_given_K_nu", &Elastic::compute_G_given_K_nu)
      .def("compute_isotropic_linear_elastic_matrix",
           &Elastic::compute_isotropic_linear_elastic_matrix)
      .def(
          "solve_with_tangent",
          [](Elastic& model, const std::string& kind,
             const std::optional<std::vector<int>>& components) {
            // This call is virtual, so a PyElastoplastic object runs its own override, which takes
            // the solve flag first. An empty list is not None and still goes through
            // strain_components.
            return model.solve_with_tangent(
                tangent_kind(kind),
                components ? strain_components(*components) : all_strain_components);
          },
          py::arg("kind") = "consistent", py::arg("components") = py::none(),
          "Integrate the current strain increment and return the tangent operator: "
          "\"elastic\", \"continuum\" or \"consistent\" (the last only in the columns of "
          "`components`, the others NaN).")
      .def("get_state_variables",
           guarded<Access::read>("get_state_variables", &Elastic::get_state_variables))
      .def("set_state_variables",
           guarded<Access::write>("set_state_variables", &Elastic::set_state_variables));
}

}  // namespace soilstep
