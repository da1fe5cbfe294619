// Native hooks for the test suite: choose the scheme (not visible from Python otherwise),
// run single engine stages, and exercise the logging layer in a fresh process.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <tuple>

#include "elastoplastic/elastoplastic.hpp"
#include "model/log.hpp"
#include "testing/recording_von_mises.hpp"

namespace py = pybind11;
using namespace soilstep;

PYBIND11_MODULE(_testing, m) {
  m.doc() = "Test hooks into the soilstep engine; not part of the public API.";

  m.def("set_scheme", [](Elastoplastic& model, const std::string& solver, const std::string& method) {
    model.settings.solver = solver;
    model.settings.method = method;
  });
  m.def("get_scheme", [](const Elastoplastic& model) {
    return std::make_tuple(model.settings.solver, model.settings.method);
  });
  m.def("copied_scheme", [](const Elastoplastic& model) {
    const Settings copy = model.settings;
    return std::make_tuple(copy.solver, copy.method);
  });

  // Model binds neither state operation; these reach them through the virtual call.
  m.def("get_state_variables", [](Model& model) { return model.get_state_variables(); });
  m.def("set_state_variables",
        [](Model& model, VectorXd state) { model.set_state_variables(std::move(state)); });

  m.def("compute_plastic_increment",
        [](Elastoplastic& model, Matrix3d sigma, VectorXd state, Vector6d Delta_epsilon_tilde) {
          Vector6d Delta_sigma;
          VectorXd Delta_state;
          model.compute_plastic_increment(sigma, state, Delta_epsilon_tilde, Delta_sigma,
                                          Delta_state);
          return std::make_tuple(Delta_sigma, Delta_state);
        });
  m.def("compute_elastic_increment",
        [](Elastoplastic& model, Matrix3d sigma, VectorXd state, Vector6d Delta_epsilon_tilde) {
          Matrix3d Delta_sigma;
          VectorXd Delta_state;
          model.compute_elastic_increment(sigma, state, Delta_epsilon_tilde, Delta_sigma,
                                          Delta_state);
          return std::make_tuple(Delta_sigma, Delta_state);
        });
  m.def("check_yield_surface_drift", [](Elastoplastic& model, Matrix3d sigma, VectorXd state) {
    Matrix3d sigma_c = sigma;
    VectorXd state_c = state;
    int its = 0;
    model.check_yield_surface_drift(sigma, state, sigma_c, state_c, its);
    return std::make_tuple(sigma_c, state_c, its);
  });
  m.def("intersect",
        [](Elastoplastic& model, Matrix3d sigma, VectorXd state, Vector6d Delta_epsilon_tilde) {
          Intersection& intersection = model.intersection;
          const double alpha = intersection.solve(sigma, state, Delta_epsilon_tilde);
          return std::make_tuple(alpha, intersection.alpha_0, intersection.alpha_1);
        });
  m.def("new_substep_size", [](Elastoplastic& model, const std::string& method, double dT,
                               double T, double R_n, bool accepted) {
    Explicit& scheme = method == "RKDP" ? static_cast<Explicit&>(model.integrator.rkdp)
                                        : static_cast<Explicit&>(model.integrator.modified_euler);
    scheme.dT = dT;
    scheme.T = T;
    scheme.R_n = R_n;
    scheme.accepted = accepted;
    return scheme.compute_new_substep_size();
  });

  // A C++ model that defines the two optional state methods, bound as the benchmark's model
  // is: the engine reaches its operations through the virtual calls alone.
  py::module_::import("soilstep.abstract");
  py::class_<RecordingVonMises, Elastoplastic>(m, "RecordingVonMises")
      .def(py::init<double, double, double, double, double, double, bool, bool>(),
           py::arg("K") = 1e4, py::arg("G") = 5e3, py::arg("k") = 50.0, py::arg("H") = 0.0,
           py::arg("c") = 0.0, py::arg("beta") = 0.0, py::arg("follows") = true,
           py::arg("records") = true)
      .def("get_state_variables", &RecordingVonMises::get_state_variables)
      .def("set_state_variables", &RecordingVonMises::set_state_variables);

  // This module's own copy of the logging layer, untouched by any model constructor.
  m.def("initialise_log", &log::initialise);
  m.def("log_severity", [] { return log::max_severity; });
  m.def("log", [](int severity, const std::string& text, double number, VectorXd vector) {
    SOILSTEP_LOG_AT(static_cast<log::Severity>(severity), "Testing::log")
        << text << number << " " << vector;
  });
}
