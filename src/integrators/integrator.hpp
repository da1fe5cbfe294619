#pragma once

#include "elastoplastic/callables.hpp"
#include "integrators/modified_euler.hpp"
#include "integrators/rkdp.hpp"
#include "types/settings.hpp"

namespace soilstep {

/// Runs the explicit scheme that the settings name; owns one object of each scheme.
class Integrator {
 public:
  Integrator(Settings& settings, Callables& callables)
      : settings(settings),
        callables(callables),
        modified_euler(settings, callables, 2),
        rkdp(settings, callables, 5) {}
  virtual ~Integrator() = default;

  /// Integrates the plastic increment in place; an unknown solver or method is logged and
  /// raises std::invalid_argument, leaving the arguments unchanged. state_scales: one positive
  /// scale per state variable for the substep error measure.
  void solve(Matrix3d& sigma_prime, VectorXd& state, Vector6d Delta_epsilon_tilde_p,
             const VectorXd& state_scales);

  Settings& settings;
  Callables& callables;
  ModifiedEuler modified_euler;
  RKDP rkdp;

 private:
  [[noreturn]] void unknown_scheme() const;
};

}  // namespace soilstep
