#pragma once

#include <functional>

#include "types/derivatives.hpp"
#include "types/types.hpp"

namespace soilstep {

/// The model operations the engine parts call, bound once to one model object.
/// Inputs come first; outputs are written through the reference parameters.
struct Callables {
  std::function<double(Matrix3d sigma_prime, const VectorXd& state)> compute_f;
  std::function<void(Matrix3d sigma_prime, const VectorXd& state, Vector6d Delta_epsilon_tilde,
                     Matrix3d& Delta_sigma_prime, VectorXd& Delta_state)>
      compute_elastic_increment;
  std::function<Matrix6d(Matrix3d sigma_prime, Matrix3d Delta_epsilon)> compute_D_e;
  std::function<Derivatives(Matrix3d sigma_prime, const VectorXd& state)> compute_derivatives;
  std::function<void(Matrix3d sigma_prime, const VectorXd& state, Vector6d Delta_epsilon_tilde,
                     Vector6d& Delta_sigma_prime_tilde, VectorXd& Delta_state)>
      compute_plastic_increment;
  std::function<void(Matrix3d sigma_prime, const VectorXd& state, Matrix3d& sigma_prime_c,
                     VectorXd& state_c, int& ITS_YSC)>
      check_yield_surface_drift;
};

}  // namespace soilstep
