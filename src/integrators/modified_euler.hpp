#pragma once

#include "integrators/explicit.hpp"

namespace soilstep {

/// Second-order modified Euler estimate with the difference of its two stages as error.
class ModifiedEuler : public Explicit {
 public:
  ModifiedEuler(Settings& settings, Callables& callables, double order = 2)
      : Explicit(settings, callables, order) {}
  void compute_initial_estimate() override;

 private:
  Vector6d Delta_sigma_1_, Delta_sigma_2_;
  VectorXd Delta_state_1_, Delta_state_2_, state_1_, R_;
};

}  // namespace soilstep
