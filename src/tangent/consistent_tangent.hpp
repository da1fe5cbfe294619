#pragma once

#include <array>

#include "elastoplastic/solve_record.hpp"
#include "types/types.hpp"

namespace soilstep {

class Elastoplastic;

/// The consistent tangent of an elastoplastic increment: the derivative of the stress that a
/// solve integrated with respect to its strain increment.
///
/// It follows the integration that ran, as the solve recorded it (the substeps tried and
/// accepted, the drift corrections and which form each took), and carries the derivatives
/// of every quantity through it in forward mode: the elastic fraction through the yield
/// condition at the crossing, each stage of the scheme, the error measure and so the size of
/// the next substep, and each drift correction. The second derivatives of the model that the
/// stages need (how D_e, the gradients and the hardening terms change with the stress and
/// the state) are forward differences of the model's own operations along the six directions
/// being carried. The result is the derivative of the whole solve wherever the solve's
/// choices do not change.
class ConsistentTangent {
 public:
  explicit ConsistentTangent(Elastoplastic& model) : model_(model) {}

  /// Tangent of the increment just integrated from (sigma_0, state_0) over Delta_epsilon_tilde
  /// with elastic fraction alpha and the given state-variable scales; `sigma_final` is the
  /// stress the solve reached, which the replay must reproduce.
  Matrix6d compute(const Matrix3d& sigma_0, const VectorXd& state_0,
                   const Vector6d& Delta_epsilon_tilde, double alpha, const VectorXd& scales,
                   const SolveRecord& record, const Matrix3d& sigma_final);

 private:
  using RowVector6d = Eigen::Matrix<double, 1, 6>;
  using StateMatrix = Eigen::Matrix<double, Eigen::Dynamic, 6>;

  /// What one plastic stage gives and its derivatives along the carried directions.
  struct Stage {
    Vector6d Delta_sigma;
    VectorXd Delta_state;
    Matrix6d d_Delta_sigma;
    StateMatrix d_Delta_state;
  };

  /// D_e, the gradients and the hardening terms at a stress and state, and their directional
  /// derivatives along the columns of (d_sigma, d_state).
  void plastic_terms_with_derivatives(const Vector6d& sigma, const VectorXd& state,
                                      const Matrix6d& d_sigma, const StateMatrix& d_state);
  /// One plastic increment from (sigma, state) over the strain increment e, with derivatives.
  void plastic_stage(const Vector6d& sigma, const VectorXd& state, const Vector6d& e,
                     const Matrix6d& d_sigma, const StateMatrix& d_state, const Matrix6d& d_e,
                     Stage& out);
  /// The substep estimate of the scheme in use from (sigma, state) over e: the new stress and
  /// state with derivatives, and the error measure with its derivative.
  void estimate(const Vector6d& e, const Matrix6d& d_e, double& R, RowVector6d& d_R);
  /// The drift correction as the solve ran it: `iterations` corrections, each of the form the
  /// record says, starting at the estimate.
  void drift(int iterations, const SolveRecord& record, size_t& fallback_index);
  /// Derivative of the yield function along the carried directions at (sigma, state), with
  /// the stress gradient a.
  RowVector6d yield_derivative(const Vector6d& sigma, const VectorXd& state, double f,
                               const Vector6d& a, const Matrix6d& d_sigma,
                               const StateMatrix& d_state);
  /// The elastic part: its stress and its derivative, and the derivative of alpha.
  void elastic_part(const Matrix3d& sigma_0, const VectorXd& state_0, const Vector6d& x,
                    double alpha, Vector6d& sigma_e, Matrix6d& d_sigma_e, RowVector6d& d_alpha);

  Elastoplastic& model_;
  VectorXd scales_;

  // The carried values: stress, state and their derivatives.
  Vector6d sigma_;
  VectorXd state_;
  Matrix6d d_sigma_;
  StateMatrix d_state_;
  // The estimate of the current substep.
  Vector6d sigma_ini_;
  VectorXd state_ini_;
  Matrix6d d_sigma_ini_;
  StateMatrix d_state_ini_;

  // Terms at the current point and their derivatives along each carried direction.
  Matrix6d D_e_;
  Vector6d a_, b_;
  double H_ = 0.0;
  VectorXd B_;
  std::array<Matrix6d, 6> dD_e_;
  std::array<Vector6d, 6> da_, db_;
  std::array<double, 6> dH_{};
  std::array<VectorXd, 6> dB_;

  std::array<Stage, 6> stages_;
};

}  // namespace soilstep
