#pragma once

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "abstract/python_calls.hpp"
#include "elastic/elastic.hpp"
#include "elastoplastic/elastoplastic.hpp"
#include "model/model.hpp"

namespace soilstep {

// pybind11's override lookup and call, with the conversion failure of a result reported in
// one fixed message whatever the pybind11 release words it as. None for a record (a reference
// cast failure) would otherwise make pybind11 report the outer call's arguments as
// incompatible; it is a RuntimeError of its own here.
#define SOILSTEP_OVERRIDE_PURE(ret_type, cname, fn, ...)           \
  try {                                                            \
    PYBIND11_OVERRIDE_PURE(ret_type, cname, fn, __VA_ARGS__);      \
  } catch (const pybind11::cast_error&) {                          \
    throw pybind11::cast_error(cast_failure);                      \
  } catch (const pybind11::reference_cast_error&) {                \
    throw std::runtime_error("");                                  \
  }

// Each trampoline turns the engine's virtual calls into calls of the Python methods of the
// same name; the class named in each macro is the one named in the pure-call message. The
// elastoplastic one, whose methods the engine calls many times in each solve, keeps the
// methods it looked up for the rest of the solve and hands arrays over as python_calls.hpp
// describes.

class PyModel : public Model {
 public:
  using Model::Model;
  VectorXd get_state_variables() override {
    SOILSTEP_OVERRIDE_PURE(VectorXd, Model, get_state_variables, );
  }
  void set_state_variables(VectorXd state) override {
    SOILSTEP_OVERRIDE_PURE(void, Model, set_state_variables, state);
  }
};

class PyElastic : public Elastic {
 public:
  using Elastic::Elastic;
  VectorXd get_state_variables() override {
    SOILSTEP_OVERRIDE_PURE(VectorXd, Elastic, get_state_variables, );
  }
  void set_state_variables(VectorXd state) override {
    SOILSTEP_OVERRIDE_PURE(void, Elastic, set_state_variables, state);
  }
  Matrix6d compute_D_e(Matrix3d sigma_prime, Matrix3d Delta_epsilon) override {
    SOILSTEP_OVERRIDE_PURE(Matrix6d, Elastic, compute_D_e, sigma_prime, Delta_epsilon);
  }
};

class PyElastoplastic : public Elastoplastic {
 public:
  using Elastoplastic::Elastoplastic;

  // The solve flag first, then the kept methods: a second thread's solve is refused before it
  // could touch what this one keeps.
  void solve() override {
    const SolveFlag::Guard guard(solve_flag);
    const Methods::Scope kept(methods_);
    solve_unguarded();
  }
  Matrix6d solve_with_tangent(TangentKind kind,
                              StrainComponents components = all_strain_components) override {
    const SolveFlag::Guard guard(solve_flag);
    const Methods::Scope kept(methods_);
    return solve_with_tangent_unguarded(kind, components);
  }

  VectorXd get_state_variables() override {
    pybind11::gil_scoped_acquire gil;
    VectorXd state;
    vector_result(call_method(required(get_state)), state);
    return state;
  }
  void set_state_variables(VectorXd state) override {
    pybind11::gil_scoped_acquire gil;
    call_method(required(set_state), state_.vector(state));
  }
  Matrix6d compute_D_e(Matrix3d sigma_prime, Matrix3d Delta_epsilon) override {
    pybind11::gil_scoped_acquire gil;
    return matrix_result<6, 6>(call_method(required(D_e),
                                           sigma_.matrix(sigma_prime),
                                           strain_.matrix(Delta_epsilon)));
  }
  double compute_f(Matrix3d sigma_prime, const VectorXd& state) override {
    pybind11::gil_scoped_acquire gil;
    return float_result(
        call_method(required(f), sigma_.matrix(sigma_prime), state_.vector(state)));
  }
  Derivatives compute_derivatives(Matrix3d sigma_prime, const VectorXd& state) override {
    Derivatives out;
    compute_derivatives_into(sigma_prime, state, out);
    return out;
  }
  void compute_derivatives_into(const Matrix3d& sigma_prime, const VectorXd& state,
                                Derivatives& out) override {
    pybind11::gil_scoped_acquire gil;
    const pybind11::object result = call_method(required(derivatives),
                                                sigma_.matrix(sigma_prime),
                                                state_.vector(state));
    const Derivatives* record = record_result<Derivatives>(result);
    const Derivatives& given = record != nullptr ? *record : cast_result<const Derivatives&>(result);
    out.df_dsigma_prime = given.df_dsigma_prime;
    out.dg_dsigma_prime = given.dg_dsigma_prime;
    out.H_s = given.H_s;
    out.B_s = given.B_s;
  }
  VectorXd compute_elastic_state_variable_increment(Matrix3d sigma_prime, const VectorXd& state,
                                                    Vector6d Delta_epsilon_tilde) override {
    pybind11::gil_scoped_acquire gil;
    const pybind11::function method = optional(elastic_increment);
    if (!method) {
      return Elastoplastic::compute_elastic_state_variable_increment(sigma_prime, state,
                                                                     Delta_epsilon_tilde);
    }
    VectorXd increment;
    vector_result(call_method(method, sigma_.matrix(sigma_prime), state_.vector(state),
                              strain6_.vector(Delta_epsilon_tilde)),
                  increment);
    return increment;
  }
  /// The Python method compute_strain_state_variable_increment where the model defines one;
  /// the native default (no change) otherwise.
  VectorXd compute_strain_state_variable_increment(Matrix3d sigma_prime, const VectorXd& state,
                                                   Vector6d Delta_epsilon_tilde) override {
    VectorXd increment;
    compute_strain_state_variable_increment_into(sigma_prime, state, Delta_epsilon_tilde,
                                                 increment);
    return increment;
  }
  void compute_strain_state_variable_increment_into(const Matrix3d& sigma_prime,
                                                    const VectorXd& state,
                                                    const Vector6d& Delta_epsilon_tilde,
                                                    VectorXd& out) override {
    pybind11::gil_scoped_acquire gil;
    const pybind11::function method = optional(strain_increment);
    if (!method) {
      out = Elastoplastic::compute_strain_state_variable_increment(sigma_prime, state,
                                                                   Delta_epsilon_tilde);
      return;
    }
    vector_result(call_method(method, sigma_.matrix(sigma_prime), state_.vector(state),
                              strain6_.vector(Delta_epsilon_tilde)),
                  out);
  }
  /// Whether the Python class defines compute_strain_state_variable_increment.
  bool defines_strain_state_variable_increment() override {
    pybind11::gil_scoped_acquire gil;
    return static_cast<bool>(optional(strain_increment));
  }
  /// The Python method compute_loading_start_state where the model defines one; the state
  /// unchanged otherwise.
  VectorXd compute_loading_start_state(Matrix3d sigma_prime, const VectorXd& state) override {
    VectorXd start;
    compute_loading_start_state_into(sigma_prime, state, start);
    return start;
  }
  void compute_loading_start_state_into(const Matrix3d& sigma_prime, const VectorXd& state,
                                        VectorXd& out) override {
    pybind11::gil_scoped_acquire gil;
    const pybind11::function method = optional(loading_start);
    if (!method) {
      out = state;
      return;
    }
    vector_result(call_method(method, sigma_.matrix(sigma_prime), state_.vector(state)), out);
  }
  /// Whether the Python class defines compute_loading_start_state.
  bool defines_loading_start_state() override {
    pybind11::gil_scoped_acquire gil;
    return static_cast<bool>(optional(loading_start));
  }
  /// The Python method compute_derivatives_jacobian(sigma_prime, state) where the model
  /// defines one; false otherwise.
  bool compute_derivatives_jacobian(const Matrix3d& sigma_prime, const VectorXd& state,
                                    Eigen::MatrixXd& J) override {
    pybind11::gil_scoped_acquire gil;
    const pybind11::function method = optional(jacobian);
    if (!method) return false;
    const pybind11::object result =
        call_method(method, sigma_.matrix(sigma_prime), state_.vector(state));
    try {
      dynamic_matrix_result(result, J);
    } catch (const pybind11::cast_error&) {
      throw pybind11::type_error(
          "compute_derivatives_jacobian must return a 2-D array of numbers of shape "
          "(13 + n, 6 + n), n the number of state variables.");
    }
    return true;
  }
  /// The Python method compute_D_e_jacobian(sigma_prime, Delta_epsilon) where the model
  /// defines one; false otherwise.
  bool compute_D_e_jacobian(const Matrix3d& sigma_prime, const Matrix3d& Delta_epsilon,
                            ElasticJacobian& J) override {
    pybind11::gil_scoped_acquire gil;
    const pybind11::function method = optional(D_e_jacobian);
    if (!method) return false;
    const pybind11::object result =
        call_method(method, sigma_.matrix(sigma_prime), strain_.matrix(Delta_epsilon));
    Eigen::MatrixXd value;
    try {
      dynamic_matrix_result(result, value);
    } catch (const pybind11::cast_error&) {
      throw pybind11::type_error(
          "compute_D_e_jacobian must return a 2-D array of numbers of shape (36, 12).");
    }
    if (value.rows() != 36 || value.cols() != 12) {
      throw std::invalid_argument(
          "compute_D_e_jacobian returned an array of shape (" + std::to_string(value.rows()) +
          ", " + std::to_string(value.cols()) + "); (36, 12) is expected: the 36 entries of "
          "D_e by the 6 stress and the 6 strain-increment components.");
    }
    J = value;
    return true;
  }
  /// Whether the Python class defines compute_elastic_state_variable_increment.
  bool changes_state_elastically() override {
    pybind11::gil_scoped_acquire gil;
    return static_cast<bool>(optional(elastic_increment));
  }
  /// The Python attribute state_variable_scales (a number for every state variable, or one
  /// number each); the engine's default where the model declares none or declares None.
  VectorXd get_state_variable_scales(Eigen::Index n) override {
    pybind11::gil_scoped_acquire gil;
    const pybind11::handle self = methods_.python_object(this);
    static PyObject* const name = PyUnicode_InternFromString("state_variable_scales");
    pybind11::object value;
    try {
      if (self) value = find_attribute(self, name);
    } catch (const pybind11::error_already_set&) {
      // An attribute that cannot be read is none declared, as for hasattr.
    }
    if (!value || value.is_none()) return Elastoplastic::get_state_variable_scales(n);
    try {
      if (!pybind11::hasattr(value, "__len__")) {
        return VectorXd::Constant(n, pybind11::float_(value).cast<double>());
      }
      return value.cast<VectorXd>();
    } catch (const pybind11::error_already_set&) {
    } catch (const pybind11::cast_error&) {
    }
    const std::string type = pybind11::str(pybind11::type::of(value).attr("__name__"));
    throw pybind11::type_error(
        "state_variable_scales must be a number or a sequence of numbers, one per state "
        "variable, or None for the default scale; got " + type + ".");
  }

 private:
  enum Slot : std::size_t {
    get_state,
    set_state,
    D_e,
    f,
    derivatives,
    elastic_increment,
    jacobian,
    D_e_jacobian,
    strain_increment,
    loading_start,
    slots
  };
  static constexpr std::array<const char*, slots> names = {
      "get_state_variables", "set_state_variables", "compute_D_e", "compute_f",
      "compute_derivatives", "compute_elastic_state_variable_increment",
      "compute_derivatives_jacobian", "compute_D_e_jacobian",
      "compute_strain_state_variable_increment", "compute_loading_start_state"};
  using Methods = MethodCache<Elastoplastic, slots, names>;

  pybind11::function optional(Slot slot) { return methods_.get(this, slot); }
  /// The method of a pure virtual function; fails as pybind11 does where there is none.
  pybind11::function required(Slot slot) {
    pybind11::function method = optional(slot);
    if (!method) {
      pybind11::pybind11_fail(
          std::string("Tried to call pure virtual function \"Elastoplastic::") + names[slot] +
          "\"");
    }
    return method;
  }

  Methods methods_;
  // One array per argument position: stresses, the strain tensor, the state variables, the
  // strain vector.
  ArgumentArray sigma_, strain_, state_, strain6_;
};

}  // namespace soilstep
