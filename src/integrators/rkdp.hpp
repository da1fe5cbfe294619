#pragma once

#include <array>

#include "integrators/explicit.hpp"

namespace soilstep {

/// The Dormand-Prince pair: stage coefficients a, fifth-order weights b and error weights e
/// (the difference of the fifth- and fourth-order weights); each is the double nearest to its
/// fraction.
struct DormandPrince {
  static constexpr double a[6][5] = {
      {0, 0, 0, 0, 0},
      {1.0 / 5.0, 0, 0, 0, 0},
      {3.0 / 40.0, 9.0 / 40.0, 0, 0, 0},
      {3.0 / 10.0, -9.0 / 10.0, 6.0 / 5.0, 0, 0},
      {226.0 / 729.0, -25.0 / 27.0, 880.0 / 729.0, 55.0 / 729.0, 0},
      {-181.0 / 270.0, 5.0 / 2.0, -266.0 / 297.0, -91.0 / 27.0, 189.0 / 55.0},
  };
  static constexpr double b[6] = {19.0 / 216.0,   0.0,         1000.0 / 2079.0,
                                  -125.0 / 216.0, 81.0 / 88.0, 5.0 / 56.0};
  static constexpr double e[6] = {11.0 / 360.0,  0.0,          -10.0 / 63.0,
                                  55.0 / 72.0,   -27.0 / 40.0, 11.0 / 280.0};
};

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
