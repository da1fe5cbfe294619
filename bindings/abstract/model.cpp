/*
 * Registers Model, the root of the bound class hierarchy, so it has to run before the declarations
 * of the classes derived from it. A caller sets the stress and the strain increment, calls solve,
 * then reads the stress and its invariants back. PyModel stands in for Model in Python subclasses,
 * so that virtual calls from the engine reach their methods.
 */
#include "abstract/declarations.hpp"
#include "abstract/trampolines.hpp"
#include "guarded.hpp"

namespace py = pybind11;

namespace soilstep {

// Members that read or change the model's own values refuse while another thread solves it;
// initialise_log (process-wide), check_inputs and the stress formulas depend on their
// arguments alone.
void declare_model(py::module_& m) {
  constexpr Access read = Access::read, write = Access::write;
  // The read-only properties p_prime, q and sigma_prime_tilde use the same getters as the get_
  // methods, so both forms must keep giving the same value. Stress can be assigned only through
  // set_sigma_prime_tilde. Binding solve by its base class still runs the override of a derived
  // model, and PyElastoplastic's override takes the solve flag itself.
  py::class_<Model, PyModel>(m, "Model")
      .def(py::init<>())
      .def("initialise_log", &Model::initialise_log)
      .def("check_inputs", &Model::check_inputs)
      .def("set_model_name", guarded<write>("set_model_name", &Model::set_model_name))
      .def("set_model_type", guarded<write>("set_model_type", &Model::set_model_type))
      .def("get_model_name", guarded<read>("get_model_name", &Model::get_model_name))
      .def("get_model_type", guarded<read>("get_model_type", &Model::get_model_type))
      .def("set_sigma_prime_tilde",
           guarded<write>("set_sigma_prime_tilde", &Model::set_sigma_prime_tilde))
      .def("get_sigma_prime_tilde",
           guarded<read>("get_sigma_prime_tilde", &Model::get_sigma_prime_tilde))
      .def("set_Delta_epsilon_tilde",
           guarded<write>("set_Delta_epsilon_tilde", &Model::set_Delta_epsilon_tilde))
      .def("get_p_prime", guarded<read>("get_p_prime", &Model::get_p_prime))
      .def("compute_p_prime", &Model::compute_p_prime)
      .def("compute_q", &Model::compute_q)
      .def("compute_s", &Model::compute_s)
      .def("compute_dq_dsigma_prime", &Model::compute_dq_dsigma_prime)
      .def("get_q", guarded<read>("get_q", &Model::get_q))
      .def_property_readonly("p_prime", guarded<read>("p_prime", &Model::get_p_prime))
      .def_property_readonly("q", guarded<read>("q", &Model::get_q))
      .def_property_readonly("sigma_prime_tilde",
                             guarded<read>("sigma_prime_tilde", &Model::get_sigma_prime_tilde))
      .def_property_readonly("I_1", guarded<read>("I_1", &Model::get_I_1))
      .def_property_readonly("I_2", guarded<read>("I_2", &Model::get_I_2))
      .def_property_readonly("I_3", guarded<read>("I_3", &Model::get_I_3))
      .def_property_readonly("J_1", guarded<read>("J_1", &Model::get_J_1))
      .def_property_readonly("J_2", guarded<read>("J_2", &Model::get_J_2))
      .def_property_readonly("J_3", guarded<read>("J_3", &Model::get_J_3))
      .def("solve", &Model::solve);
}

}  // namespace soilstep
