#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <vector>
#include <string>

#include "compiled/declarations.hpp"
#include "guarded.hpp"

namespace py = pybind11;

namespace soilstep {

namespace {

CompiledOperations operations_at(std::uintptr_t D_e, std::uintptr_t f, std::uintptr_t derivatives,
                                 std::uintptr_t elastic_increment, std::uintptr_t jacobian,
                                 std::uintptr_t D_e_jacobian, std::uintptr_t strain_increment,
                                 std::uintptr_t loading_start) {
  CompiledOperations operations;
  operations.D_e = reinterpret_cast<CompiledOperations::D_e_function>(D_e);
  operations.f = reinterpret_cast<CompiledOperations::f_function>(f);
  operations.derivatives = reinterpret_cast<CompiledOperations::derivatives_function>(derivatives);
  operations.elastic_increment =
      reinterpret_cast<CompiledOperations::elastic_increment_function>(elastic_increment);
  operations.jacobian = reinterpret_cast<CompiledOperations::jacobian_function>(jacobian);
  operations.D_e_jacobian =
      reinterpret_cast<CompiledOperations::D_e_jacobian_function>(D_e_jacobian);
  operations.strain_increment =
      reinterpret_cast<CompiledOperations::strain_increment_function>(strain_increment);
  operations.loading_start =
      reinterpret_cast<CompiledOperations::loading_start_function>(loading_start);
  return operations;
}

// Runs one operation for a Python caller; a raising compiled function raises its exception.
template <typename Call>
auto explained(py::handle self, Call call) {
  try {
    return call();
  } catch (const CompiledOperationError& error) {
    raise_explained(self, error);
  }
}

}  // namespace

// Every member that reads or changes the model refuses while another thread solves it (see
// SolveFlag); _name is fixed at construction and initialise_log is process-wide.
void declare_compiled_model(py::module_& m) {
  constexpr Access read = Access::read, write = Access::write;
  py::class_<CompiledModel, Elastoplastic>(m, "CompiledElastoplastic")
      .def(py::init([](std::uintptr_t D_e, std::uintptr_t f, std::uintptr_t derivatives,
                       std::uintptr_t elastic_increment, VectorXd params, VectorXd state,
                       std::string name, std::uintptr_t jacobian, std::uintptr_t D_e_jacobian,
                       std::uintptr_t strain_increment, std::uintptr_t loading_start) {
             return new CompiledModel(
                 operations_at(D_e, f, derivatives, elastic_increment, jacobian, D_e_jacobian,
                               strain_increment, loading_start),
                 std::move(params), std::move(state), std::move(name));
           }),
           py::arg("D_e"), py::arg("f"), py::arg("derivatives"), py::arg("elastic_increment"),
           py::arg("params"), py::arg("state"), py::arg("name"), py::arg("jacobian") = 0,
           py::arg("D_e_jacobian") = 0, py::arg("strain_increment") = 0,
           py::arg("loading_start") = 0,
           "Addresses of the compiled operations (elastic_increment, the Jacobians, "
           "strain_increment and loading_start 0 for none), "
           "parameters, initial state variables and the model's name.")
      .def("get_state_variables",
           guarded<read>("get_state_variables", &CompiledModel::get_state_variables))
      .def("set_state_variables",
           guarded<write>("set_state_variables", &CompiledModel::set_state_variables))
      .def_property_readonly("_name", &CompiledModel::get_name)
      .def("_get_state_variable_scales",
           guarded<read>("state_variable_scales", &CompiledModel::state_variable_scales))
      .def("_set_state_variable_scales",
           guarded<write>("state_variable_scales", &CompiledModel::set_state_variable_scales))
      .def_property("params", guarded<read>("params", &CompiledModel::get_params),
                    guarded<write>("params", &CompiledModel::set_params))
      // The engine runs without the interpreter, so other Python threads go on meanwhile. The
      // solve flag is taken before the GIL is released and given back after it is held again,
      // so a Python caller never finds the model half way through an increment.
      .def("solve",
           [](py::handle self) {
             CompiledModel& model = self.cast<CompiledModel&>();
             explained(self, [&] {
               const SolveFlag::Guard guard(model.solve_flag);
               py::gil_scoped_release release;
               model.solve_unguarded();
             });
           })
      .def(
          "solve_with_tangent",
          [](py::handle self, const std::string& kind,
             const std::optional<std::vector<int>>& components) {
            CompiledModel& model = self.cast<CompiledModel&>();
            const TangentKind which = tangent_kind(kind);
            const StrainComponents columns =
                components ? strain_components(*components) : all_strain_components;
            return explained(self, [&] {
              const SolveFlag::Guard guard(model.solve_flag);
              py::gil_scoped_release release;
              return model.solve_with_tangent_unguarded(which, columns);
            });
          },
          py::arg("kind") = "consistent", py::arg("components") = py::none())
      // These write the model's working copies of their inputs.
      .def("compute_D_e",
           [](py::handle self, Matrix3d sigma_prime, Matrix3d Delta_epsilon) {
             CompiledModel& model = self.cast<CompiledModel&>();
             check_solve_flag<write>(model, "compute_D_e");
             return explained(self, [&] { return model.compute_D_e(sigma_prime, Delta_epsilon); });
           })
      .def("compute_f",
           [](py::handle self, Matrix3d sigma_prime, VectorXd state) {
             CompiledModel& model = self.cast<CompiledModel&>();
             check_solve_flag<write>(model, "compute_f");
             return explained(self, [&] { return model.compute_f(sigma_prime, state); });
           })
      .def("compute_derivatives",
           [](py::handle self, Matrix3d sigma_prime, VectorXd state) {
             CompiledModel& model = self.cast<CompiledModel&>();
             check_solve_flag<write>(model, "compute_derivatives");
             return explained(self, [&] { return model.compute_derivatives(sigma_prime, state); });
           })
      .def("compute_derivatives_jacobian",
           [](py::handle self, Matrix3d sigma_prime, VectorXd state) -> py::object {
             CompiledModel& model = self.cast<CompiledModel&>();
             check_solve_flag<write>(model, "compute_derivatives_jacobian");
             Eigen::MatrixXd J;
             const bool given = explained(
                 self, [&] { return model.compute_derivatives_jacobian(sigma_prime, state, J); });
             if (!given) return py::none();
             return py::cast(J);
           })
      .def("compute_D_e_jacobian",
           [](py::handle self, Matrix3d sigma_prime, Matrix3d Delta_epsilon) -> py::object {
             CompiledModel& model = self.cast<CompiledModel&>();
             check_solve_flag<write>(model, "compute_D_e_jacobian");
             ElasticJacobian J;
             const bool given = explained(self, [&] {
               return model.compute_D_e_jacobian(sigma_prime, Delta_epsilon, J);
             });
             if (!given) return py::none();
             return py::cast(Eigen::MatrixXd(J));
           })
      .def("compute_elastic_state_variable_increment",
           [](py::handle self, Matrix3d sigma_prime, VectorXd state, Vector6d Delta_epsilon_tilde) {
             CompiledModel& model = self.cast<CompiledModel&>();
             check_solve_flag<write>(model, "compute_elastic_state_variable_increment");
             return explained(self, [&] {
               return model.compute_elastic_state_variable_increment(sigma_prime, state,
                                                                     Delta_epsilon_tilde);
             });
           })
      .def("compute_strain_state_variable_increment",
           [](py::handle self, Matrix3d sigma_prime, VectorXd state, Vector6d Delta_epsilon_tilde) {
             CompiledModel& model = self.cast<CompiledModel&>();
             check_solve_flag<write>(model, "compute_strain_state_variable_increment");
             return explained(self, [&] {
               return model.compute_strain_state_variable_increment(sigma_prime, state,
                                                                    Delta_epsilon_tilde);
             });
           })
      .def("compute_loading_start_state",
           [](py::handle self, Matrix3d sigma_prime, VectorXd state) {
             CompiledModel& model = self.cast<CompiledModel&>();
             check_solve_flag<write>(model, "compute_loading_start_state");
             return explained(
                 self, [&] { return model.compute_loading_start_state(sigma_prime, state); });
           })
      // This module has its own copy of the engine and so of the log severity: setting it
      // here sets both, so that every model logs as asked.
      .def("initialise_log",
           [](py::handle self, const std::string& severity) {
             self.cast<CompiledModel&>().initialise_log(severity);
             py::module_::import("soilstep.abstract").attr("Model").attr("initialise_log")(
                 self, severity);
           })
      .def("_get_scheme",
           [](const CompiledModel& model) {
             check_solve_flag<read>(model, "get_scheme");
             return py::make_tuple(model.settings.solver, model.settings.method);
           })
      .def("_set_scheme",
           [](CompiledModel& model, const std::string& solver, const std::string& method) {
             check_solve_flag<write>(model, "set_scheme");
             model.settings.solver = solver;
             model.settings.method = method;
           })
      // Everything a copy needs in one call, so that a copy never mixes the values of before
      // and after a solve that another thread ran between two reads.
      .def("_snapshot", [](const CompiledModel& model) {
        check_solve_flag<read>(model, "copy");
        // Copies: the tuple must not refer into the model.
        return py::make_tuple(VectorXd(model.stored_state()), model.get_sigma_prime_tilde(),
                              Settings(model.settings),
                              py::make_tuple(model.settings.solver, model.settings.method),
                              model.get_model_name(), VectorXd(model.get_params()),
                              VectorXd(model.state_variable_scales()));
      });
}

}  // namespace soilstep
