#pragma once

#include "types/types.hpp"

namespace soilstep {

/// What a model's compute_derivatives returns. Gradients hold doubled off-diagonal entries,
/// so that their vector forms are derivatives with respect to the six stress components.
struct Derivatives {
  Matrix3d df_dsigma_prime = Matrix3d::Zero();  ///< gradient of the yield function
  Matrix3d dg_dsigma_prime = Matrix3d::Zero();  ///< gradient of the plastic potential
  VectorXd H_s;                                 ///< hardening terms; only their sum is used
  VectorXd B_s;                                 ///< plastic state change is -delta_lambda * B_s

  Matrix3d get_df_dsigma_prime() const { return df_dsigma_prime; }
  void set_df_dsigma_prime(Matrix3d value) { df_dsigma_prime = value; }
  Matrix3d get_dg_dsigma_prime() const { return dg_dsigma_prime; }
  void set_dg_dsigma_prime(Matrix3d value) { dg_dsigma_prime = value; }
  VectorXd get_H_s() const { return H_s; }
  void set_H_s(VectorXd value) { H_s = std::move(value); }
  VectorXd get_B_s() const { return B_s; }
  void set_B_s(VectorXd value) { B_s = std::move(value); }
};

}  // namespace soilstep
