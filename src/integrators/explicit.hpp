#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "elastoplastic/callables.hpp"
#include "elastoplastic/solve_record.hpp"
#include "types/settings.hpp"
#include "types/types.hpp"

namespace soilstep {

/// Substep sizes a solve is asked to take, and those it took. A finite-element code holds a
/// point's sizes over the Newton iterations of a load step, so that the integrated stress is a
/// smooth function of the strain there (sizes chosen afresh at every iteration move it by
/// about STOL each time the choice changes, and the iterations stall at that level).
struct SubstepSizes {
  /// The sizes to take in order (fractions of the plastic part; the last one is whatever is
  /// left), or none: the error control chooses them.
  const double* held = nullptr;
  Eigen::Index held_count = 0;
  /// Whether the sizes count as fixed for the tangent, also where the error control chose
  /// them (for a caller that holds them next): its derivative then leaves out how the step-size
  /// rule moves them with the strain.
  bool fixed = false;
  /// The accepted sizes of the last plastic part integrated.
  std::vector<double> taken;
  /// Whether held sizes were given but could not serve, and the error control chose afresh.
  bool renewed = false;
};

/// Held substeps are taken while their error measure stays below this many times STOL: a
/// margin over the error control, which leaves the sizes it chooses just below STOL, so that
/// the small changes of strain between Newton iterations do not make them be chosen afresh.
constexpr double held_error_band = 2.0;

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
  /// Held sizes to take and where the accepted sizes go; none for a plain solve.
  SubstepSizes* sizes = nullptr;
  double dT = 1.0;
  double T = 0.0;

 protected:
  /// Takes the held sizes in turn; false (the arguments untouched) where they cannot serve:
  /// a substep whose error measure is not below held_error_band times STOL (or not finite), or
  /// whose drift correction fails.
  bool solve_held(Matrix3d& sigma_prime, VectorXd& state, const Vector6d& Delta_epsilon_tilde_p);
  /// Moves to the end of the accepted substep: drift correction, then the substep's end is
  /// the next one's start. Returns the correction's iterations.
  int accept_substep();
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
