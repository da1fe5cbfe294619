#pragma once

#include <string>

#include "model/solve_guard.hpp"
#include "model/voigt.hpp"
#include "types/types.hpp"

namespace soilstep {

/// One material point: its effective stress (compression positive), the strain increment the
/// next solve applies, the measures derived from the stress, and the model's bookkeeping.
class Model {
 public:
  explicit Model(const std::string& log_severity = "none");
  virtual ~Model() = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  /// Integrates Delta_epsilon_tilde; nothing to do for the root class.
  virtual void solve() {}
  virtual VectorXd get_state_variables() = 0;
  virtual void set_state_variables(VectorXd state) = 0;

  /// Sets the process-wide log severity (creating the logger on the first call).
  void initialise_log(const std::string& severity);
  /// Checks the parameter and state-variable counts of a concrete model; throws
  /// std::invalid_argument when they differ from those expected.
  bool check_inputs(const std::string& name, int np, int ns, int np_expected, int ns_expected);
  void set_model_name(const std::string& name) { model_name = name; }
  void set_model_type(const std::string& type) { model_type = type; }
  std::string get_model_name() const { return model_name; }
  std::string get_model_type() const { return model_type; }

  /// Stores the stress and recomputes every measure derived from it.
  void set_sigma_prime_tilde(Vector6d sigma_prime_tilde);
  Vector6d get_sigma_prime_tilde() const { return sigma_prime_tilde; }
  /// Stores the next strain increment (engineering shear strains) and clears solved.
  void set_Delta_epsilon_tilde(Vector6d Delta_epsilon_tilde);
  double get_p_prime() const { return p_prime; }
  double get_q() const { return q; }
  double get_I_1() const { return I_1; }
  double get_I_2() const { return I_2; }
  double get_I_3() const { return I_3; }
  double get_J_1() const { return J_1; }
  double get_J_2() const { return J_2; }
  double get_J_3() const { return J_3; }

  /// Mean effective stress of a stress tensor.
  double compute_p_prime(Matrix3d sigma_prime) const;
  /// Deviatoric (von Mises) stress of a stress tensor, read from its upper triangle.
  double compute_q(Matrix3d sigma_prime) const;
  /// Deviatoric stress tensor sigma - p I.
  Matrix3d compute_s(Matrix3d sigma_prime, double p) const;
  /// Gradient of q with doubled off-diagonal entries; zero when q is exactly zero.
  Matrix3d compute_dq_dsigma_prime(Matrix3d sigma_prime, Matrix3d s, double q) const;

  std::string model_name;
  Vector6d sigma_prime_tilde = Vector6d::Zero();
  Matrix3d sigma_prime = Matrix3d::Zero();
  Vector6d Delta_epsilon_tilde = Vector6d::Zero();
  Matrix3d Delta_epsilon = Matrix3d::Zero();
  Matrix3d eye = Matrix3d::Identity();
  double I_1 = 0.0, I_2 = 0.0, I_3 = 0.0;
  double J_1 = 0.0, J_2 = 0.0, J_3 = 0.0;
  double p_prime = 0.0;
  double q = 0.0;
  bool solved = false;
  std::string model_type = "None";
  /// Taken by every solve, so that overlapping or re-entered solves are refused; checked by the
  /// Python entry points that read or change the model.
  SolveFlag solve_flag;
};

}  // namespace soilstep
