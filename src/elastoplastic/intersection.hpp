#pragma once

#include "elastoplastic/callables.hpp"
#include "types/settings.hpp"
#include "types/types.hpp"

namespace soilstep {

/// Finds the elastic fraction alpha of a strain increment: 1 (elastic), 0 (plastic from the
/// surface), or the crossing of the yield surface by the Pegasus method, bracketed first when
/// the increment unloads and then reloads.
class Intersection {
 public:
  Intersection(Settings& settings, Callables& callables)
      : settings(settings), callables(callables) {}
  virtual ~Intersection() = default;

  /// The elastic fraction of Delta_epsilon_tilde from the given start state, in [0, 1].
  double solve(Matrix3d sigma_prime, const VectorXd& state, Vector6d Delta_epsilon_tilde);
  /// True when the elastic stress increment points into the yield surface (unload-reload).
  bool check_unload_reload();
  /// Narrows [alpha_0, alpha_1] to the first of NSUB sub-intervals where f exceeds FTOL.
  void refine_alpha_bounds();
  /// Pegasus regula falsi on [alpha_0, alpha_1]; stores and returns the clamped root.
  double pegasus_regula_falsi();

  double alpha_0 = 0.0;
  double alpha_1 = 1.0;
  double alpha = 0.0;
  double f_0 = 0.0;
  double f_1 = 0.0;
  Matrix3d sigma_prime = Matrix3d::Zero();
  VectorXd state;
  Vector6d Delta_epsilon_tilde = Vector6d::Zero();
  Settings& settings;
  Callables& callables;
  /// Whether the trials' state increments hold the strain-following one too, for the name
  /// of a method that returned something that is not a number; set by the model's solve.
  bool state_follows_strain = false;

 private:
  /// Yield function at the elastic trial of fraction a.
  double f_at(double a);
  /// Throws std::invalid_argument for a yield value that is not a number, naming the model
  /// operation it came from and the stage (a < 0: the start of the increment; otherwise the
  /// elastic trial of fraction a, the last one evaluated).
  [[noreturn]] void not_a_number(const char* stage, double a) const;

  Matrix3d trial_Delta_sigma_prime_;
  VectorXd trial_Delta_state_;
  VectorXd trial_state_;
};

}  // namespace soilstep
