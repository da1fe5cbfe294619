#pragma once

#include <array>

#include "integrators/explicit.hpp"

namespace soilstep {

/// Six-stage Runge-Kutta-Dormand-Prince pair: fifth-order estimate, error from the embedded
/// fourth-order solution.
class RKDP : public Explicit {
 public:
  RKDP(Settings& settings, Callables& callables, double order = 5)
      : Explicit(settings, callables, order) {}
  void compute_initial_estimate() override;

 private:
  std::array<Vector6d, 6> Delta_sigma_;
  std::array<VectorXd, 6> Delta_state_;
  VectorXd state_k_, E_state_, R_;
};

}  // namespace soilstep
