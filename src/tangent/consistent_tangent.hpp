#pragma once

#include <array>

#include "elastoplastic/solve_record.hpp"
#include "tangent/isotropic_product.hpp"
#include "types/derivatives.hpp"
#include "types/types.hpp"

namespace soilstep {

class Elastoplastic;

/// The consistent tangent of an elastoplastic increment: the derivative of the stress that a
/// solve integrated with respect to its strain increment.
///
/// It follows the integration that ran, as the solve recorded it (the substeps tried and
/// accepted, the drift corrections and which form each took, and the model's terms at every
/// point it used), and carries the derivatives of every quantity through it in forward mode:
/// the elastic fraction through the yield condition at the crossing, each stage of the scheme,
/// the error measure and so the size of the next substep, and each drift correction. The
/// second derivatives of the model that the stages need (how D_e, the gradients and the
/// hardening terms change with the stress and the state) come from the model's
/// compute_derivatives_jacobian where it gives one, and otherwise from forward differences of
/// its operations along the six directions being carried. The result is the derivative of the
/// whole solve wherever the solve's choices do not change.
///
/// K is the number of strain directions carried: 6, or 3 where only three strain components
/// change (the in-plane ones of plane strain), which costs about half.
template <int K>
class ConsistentTangent {
 public:
  /// Derivatives of a 6-vector, of a scalar and of the state along the K directions.
  using Jac = Eigen::Matrix<double, 6, K>;
  using Row = Eigen::Matrix<double, 1, K>;
  using StateJac = Eigen::Matrix<double, Eigen::Dynamic, K>;

  explicit ConsistentTangent(Elastoplastic& model) : model_(model) {}

  /// Tangent of the increment just integrated from (sigma_0, state_0) over Delta_epsilon_tilde
  /// with elastic fraction alpha and the given state-variable scales, along the strain
  /// `directions` (unit vectors, one per column); `sigma_final` is the stress the solve
  /// reached, which the replay must reproduce.
  Jac compute(const Matrix3d& sigma_0, const VectorXd& state_0,
              const Vector6d& Delta_epsilon_tilde, double alpha, const VectorXd& scales,
              const SolveRecord& record, const Matrix3d& sigma_final, const Jac& directions);

 private:

  /// What one plastic stage gives and its derivatives along the carried directions.
  struct Stage {
    Vector6d Delta_sigma;
    VectorXd Delta_state;
    Jac d_Delta_sigma;
    StateJac d_Delta_state;
  };

  /// The recorded terms at a point, and their directional derivatives along the columns of
  /// (d_sigma, d_state); `point` holds the state and then B_s.
  void terms_with_derivatives(const TermsRecord& terms, const double* point,
                              const Jac& d_sigma, const StateJac& d_state);
  /// One plastic increment over the strain increment e from the recorded stage `k`, with
  /// derivatives; (d_sigma, d_state) are those of the stage's start.
  void plastic_stage(size_t k, const Vector6d& e, const Jac& d_sigma, const StateJac& d_state,
                     const Jac& d_e, Stage& out);
  /// The substep estimate of the scheme in use from the carried stress and state over e:
  /// the estimate with derivatives, and (with error_derivative) the error measure with its
  /// derivative.
  void estimate(const Vector6d& e, const Jac& d_e, double& R, Row& d_R, bool error_derivative);
  /// The drift corrections that followed the accepted substep, as the solve ran them.
  void drift(int iterations, const SolveRecord& record);
  /// Derivative of the yield function along the carried directions at a point, with the
  /// stress gradient a: a.d_sigma plus differences of compute_f in the state.
  Row yield_derivative(const Matrix3d& sigma, const double* state, double f, const Vector6d& a,
                       const Jac& d_sigma, const StateJac& d_state);
  /// The elastic part: its stress and its derivative, and the derivative of alpha.
  void elastic_part(const Matrix3d& sigma_0, const VectorXd& state_0, const Vector6d& x,
                    double alpha, Vector6d& sigma_e, Jac& d_sigma_e, Row& d_alpha);
  /// The strain-following state increment of the model at (sigma, state) over e into
  /// strain_value_, and its derivative along the carried directions, whose changes of the
  /// three arguments are the columns of d_sigma, d_state and d_e, into d_strain_value_:
  /// central differences of the model's operation along each direction.
  void strain_state_term(const Matrix3d& sigma, const VectorXd& state, const Vector6d& e,
                         const Jac& d_sigma, const StateJac& d_state, const Jac& d_e);
  /// The model's loading start state from the carried stress and state, which it replaces,
  /// with its derivative by central differences along the carried directions.
  void loading_start();
  /// Step along carried direction j for central differences at (sigma, state, e): the cube
  /// root of the machine epsilon relative to the size of each argument; 0 where the direction
  /// changes nothing.
  double central_step(const Vector6d& sigma, const VectorXd& state, const Vector6d* e,
                      const Vector6d& d_sigma, const Eigen::Ref<const VectorXd>& d_state,
                      const Vector6d* d_e) const;
  /// The change of D_e v along each carried direction d_sigma, from the stress columns of J_e_.
  Jac elastic_change_times(const Vector6d& v, const Jac& d_sigma) const;
  /// D_e X for the elastic matrix at the current point, through its isotropic pattern where
  /// it has one.
  template <int C>
  void D_e_times(const Eigen::Matrix<double, 6, C>& X, Eigen::Matrix<double, 6, C>& out) const {
    if (D_e_pattern_.isotropic()) {
      D_e_pattern_.times(X, out);
    } else {
      out.noalias() = *D_e_ * X;
    }
  }
  /// Whether compute_D_e(sigma, 0) stays the same along a probe direction from sigma.
  bool D_e_constant_at(const Matrix3d& sigma, const Matrix6d& D_e);

  Elastoplastic& model_;
  const SolveRecord* record_ = nullptr;
  Jac S_;  ///< the strain directions carried
  VectorXd scales_;
  Eigen::Index n_ = 0;
  size_t next_stage_ = 0, next_correction_ = 0, next_fallback_ = 0;
  bool rkdp_ = false;  ///< the scheme in use is RKDP (else modified Euler)

  // The carried values: stress, state and their derivatives.
  Vector6d sigma_;
  VectorXd state_;
  Jac d_sigma_;
  StateJac d_state_;
  // The estimate of the current substep.
  Vector6d sigma_ini_;
  VectorXd state_ini_;
  Jac d_sigma_ini_;
  StateJac d_state_ini_;
  // The derivatives of a stage's start.
  Jac d_sigma_k_;
  StateJac d_state_k_;
  // The error estimate of a substep.
  Vector6d error_sigma_;
  Jac d_error_sigma_;
  VectorXd error_state_;
  StateJac d_error_state_;

  // Terms at the current point and their derivatives along each carried direction.
  const Matrix6d* D_e_ = nullptr;  ///< the record's
  IsotropicProduct D_e_pattern_;    ///< D_e_ for its products
  Vector6d a_, b_;
  double H_ = 0.0;
  VectorXd B_;
  // Their derivatives, one column per direction (D_e's one matrix per direction, where it
  // changes at all).
  std::array<Matrix6d, K> dD_e_;
  bool D_e_varies_ = false;
  /// Whether the change of D_e comes from the model's Jacobian J_e_ (whose stress columns then
  /// give the products with D_e's change directly, in place of dD_e_).
  bool D_e_from_jacobian_ = false;
  /// With D_e_from_jacobian_: the change of D_e b along each carried direction.
  Jac dD_e_b_;
  Jac DA_, DB_;
  bool associated_ = false;  ///< b's change is a's: DB_ is not formed
  const Jac& DB() const { return associated_ ? DA_ : DB_; }
  Row dH_;
  StateJac dBs_;

  std::array<Stage, 6> stages_;

  /// Whether the model follows the strain in its state (see Elastoplastic::follows_strain).
  bool follows_strain_ = false;
  VectorXd strain_value_, strain_up_, strain_down_, probe_state_, strain_point_;
  StateJac d_strain_value_, d_start_;

  // Scratch: the model's Jacobians of its derivatives and of its elastic matrix; a point's
  // state and a differenced one.
  Eigen::MatrixXd J_;
  ElasticJacobian J_e_;
  Derivatives at_trial_;
  VectorXd state_at_, state_h_;
  // The product of D_e with the current substep's strain derivative, and the D_e it was
  // formed with.
  Jac D_e_e_product_;
  Matrix6d D_e_e_matrix_;
  IsotropicProduct D_e_e_pattern_;
  bool D_e_e_valid_ = false;
  // The last probe of the elastic matrix: the matrix and whether it was constant there.
  Matrix6d probed_D_e_;
  IsotropicProduct probed_pattern_;
  bool probed_constant_ = false, probed_valid_ = false;
};

}  // namespace soilstep
