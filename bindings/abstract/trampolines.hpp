#pragma once

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>

#include "elastic/elastic.hpp"
#include "elastoplastic/elastoplastic.hpp"
#include "model/model.hpp"

namespace soilstep {

/// Message of a Python result that cannot be converted to the native type.
inline constexpr const char* cast_failure =
    "Unable to cast Python instance to C++ type (#define PYBIND11_DETAILED_ERROR_MESSAGES or "
    "compile in debug mode for details)";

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

#define SOILSTEP_OVERRIDE(ret_type, cname, fn, ...)                \
  try {                                                            \
    PYBIND11_OVERRIDE(ret_type, cname, fn, __VA_ARGS__);           \
  } catch (const pybind11::cast_error&) {                          \
    throw pybind11::cast_error(cast_failure);                      \
  } catch (const pybind11::reference_cast_error&) {                \
    throw std::runtime_error("");                                  \
  }

// Each trampoline turns the engine's virtual calls into calls of the Python methods of the
// same name; the class named in each macro is the one named in the pure-call message.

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
  VectorXd get_state_variables() override {
    SOILSTEP_OVERRIDE_PURE(VectorXd, Elastoplastic, get_state_variables, );
  }
  void set_state_variables(VectorXd state) override {
    SOILSTEP_OVERRIDE_PURE(void, Elastoplastic, set_state_variables, state);
  }
  Matrix6d compute_D_e(Matrix3d sigma_prime, Matrix3d Delta_epsilon) override {
    SOILSTEP_OVERRIDE_PURE(Matrix6d, Elastoplastic, compute_D_e, sigma_prime, Delta_epsilon);
  }
  double compute_f(Matrix3d sigma_prime, const VectorXd& state) override {
    SOILSTEP_OVERRIDE_PURE(double, Elastoplastic, compute_f, sigma_prime, state);
  }
  Derivatives compute_derivatives(Matrix3d sigma_prime, const VectorXd& state) override {
    SOILSTEP_OVERRIDE_PURE(Derivatives, Elastoplastic, compute_derivatives, sigma_prime, state);
  }
  VectorXd compute_elastic_state_variable_increment(Matrix3d sigma_prime, const VectorXd& state,
                                                    Vector6d Delta_epsilon_tilde) override {
    SOILSTEP_OVERRIDE(VectorXd, Elastoplastic, compute_elastic_state_variable_increment,
                      sigma_prime, state, Delta_epsilon_tilde);
  }
  /// The Python method compute_derivatives_jacobian(sigma_prime, state) where the model
  /// defines one; false otherwise.
  bool compute_derivatives_jacobian(const Matrix3d& sigma_prime, const VectorXd& state,
                                    Eigen::MatrixXd& J) override {
    pybind11::gil_scoped_acquire gil;
    const pybind11::function override = pybind11::get_override(
        static_cast<const Elastoplastic*>(this), "compute_derivatives_jacobian");
    if (!override) return false;
    const pybind11::object result = override(sigma_prime, state);
    try {
      J = result.cast<Eigen::MatrixXd>();
    } catch (const pybind11::cast_error&) {
      throw pybind11::type_error(
          "compute_derivatives_jacobian must return a 2-D array of numbers of shape "
          "(13 + n, 6 + n), n the number of state variables.");
    }
    return true;
  }
  /// Whether the Python class defines compute_elastic_state_variable_increment.
  bool changes_state_elastically() override {
    pybind11::gil_scoped_acquire gil;
    return static_cast<bool>(pybind11::get_override(
        static_cast<const Elastoplastic*>(this), "compute_elastic_state_variable_increment"));
  }
  /// The Python attribute state_variable_scales (a number for every state variable, or one
  /// number each); the engine's default where the model declares none or declares None.
  VectorXd get_state_variable_scales(Eigen::Index n) override {
    pybind11::gil_scoped_acquire gil;
    const pybind11::handle self = pybind11::detail::get_object_handle(
        static_cast<const Elastoplastic*>(this),
        pybind11::detail::get_type_info(typeid(Elastoplastic)));
    if (!self || !pybind11::hasattr(self, "state_variable_scales")) {
      return Elastoplastic::get_state_variable_scales(n);
    }
    const pybind11::object value = self.attr("state_variable_scales");
    if (value.is_none()) return Elastoplastic::get_state_variable_scales(n);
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
};

}  // namespace soilstep
