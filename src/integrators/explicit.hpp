#pragma once

#include <algorithm>
#include <cmath>

#include "elastoplastic/callables.hpp"
#include "elastoplastic/solve_record.hpp"
#include "types/settings.hpp"
#include "types/types.hpp"

namespace soilstep {

/// Explicit substepping with automatic error control: advances pseudo-time 0 to 1 over the
/// plastic strain increment, accepting a substep when its error measure is below STOL and
/// returning each accepted state to the yield surface.
class Explicit {
 public:
  Explicit(Settings& settings, Callables& callables, double order)
      : settings(settings), callables(callables), order(order) {}
  virtual ~Explicit() = default;

  /// Integrates the plastic increment; sigma_prime and state are overwritten on success only.
  void solve(Matrix3d& sigma_prime, VectorXd& state, Vector6d Delta_epsilon_tilde_p,
             const VectorXd& state_scales);
  /// Next substep size from R_n; also stored in dT.
  double compute_new_substep_size();
  /// Estimate at the end of the substep: sets sigma_prime_ini, state_ini, R_n and accepted.
  virtual void compute_initial_estimate() = 0;

  Settings& settings;
  Callables& callables;
  double order;
  Matrix3d sigma_prime = Matrix3d::Zero();
  VectorXd state;
  Vector6d Delta_epsilon_tilde = Vector6d::Zero();
  Matrix3d sigma_prime_ini = Matrix3d::Zero();
  VectorXd state_ini;
  Matrix3d sigma_prime_u = Matrix3d::Zero();
  VectorXd state_u;
  Matrix3d sigma_prime_c = Matrix3d::Zero();
  VectorXd state_c;
  /// Per state variable: the error of an estimate is measured relative to the larger of its
  /// magnitude and this scale.
  VectorXd state_scales;
  bool accepted = false;
  double R_n = 0.0;
  /// Where the substeps tried are written down, while a consistent tangent is asked for.
  SolveRecord* record = nullptr;
  double dT = 1.0;
  double T = 0.0;

 protected:
  /// R_n from the error vector: its largest entry (NaN when any entry is NaN), floored at EPS;
  /// sets accepted.
  void set_error_measure(const VectorXd& R);
  /// Denominator of the error ratio of state variable i: the estimate itself whenever it is not
  /// below its scale, so positive state variables keep the plain relative error.
  double state_error_scale(Eigen::Index i) const {
    return std::max(std::abs(state_ini(i)), state_scales(i));
  }
};

}  // namespace soilstep
