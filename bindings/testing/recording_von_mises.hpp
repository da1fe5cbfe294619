#pragma once

#include <stdexcept>

#include "elastoplastic/elastoplastic.hpp"

namespace soilstep {

/// A C++ model that opts in to the engine's two optional state methods, the twin of the test
/// suite's Python model of the same name: von Mises, f = q - k, linear elasticity, state
/// [k, q_start, p_start]. k hardens by H p_start / p_ref per unit plastic multiplier and, where
/// `follows`, follows the volumetric strain by dk = (c + beta (k + p')) d eps_v; where
/// `records`, every plastic part starts by recording q and p' there.
class RecordingVonMises : public Elastoplastic {
 public:
  static constexpr double p_ref = 100.0;

  RecordingVonMises(double K, double G, double k, double H, double c, double beta, bool follows,
                    bool records)
      : K_(K), G_(G), H_(H), c_(c), beta_(beta), follows_(follows), records_(records),
        state_(3) {
    state_ << k, 0.0, p_ref;
    set_model_name("Recording von Mises");
    set_model_type("Elastoplastic");
  }

  VectorXd get_state_variables() override { return state_; }
  void set_state_variables(VectorXd state) override {
    if (state.size() != 3) throw std::invalid_argument("three state variables expected");
    state_ = std::move(state);
  }

  Matrix6d compute_D_e(Matrix3d, Matrix3d) override {
    return compute_isotropic_linear_elastic_matrix(K_, G_);
  }

  double compute_f(Matrix3d sigma, const VectorXd& state) override {
    return compute_q(sigma) - state(0);
  }

  Derivatives compute_derivatives(Matrix3d sigma, const VectorXd& state) override {
    const double p = compute_p_prime(sigma);
    const Matrix3d a = compute_dq_dsigma_prime(sigma, compute_s(sigma, p), compute_q(sigma));
    const double H = H_ * state(2) / p_ref;
    Derivatives derivatives;
    derivatives.df_dsigma_prime = a;
    derivatives.dg_dsigma_prime = a;
    derivatives.H_s = VectorXd::Constant(1, H);
    derivatives.B_s = VectorXd::Zero(3);
    derivatives.B_s(0) = -H;
    return derivatives;
  }

  bool defines_strain_state_variable_increment() override { return follows_; }
  VectorXd compute_strain_state_variable_increment(Matrix3d sigma, const VectorXd& state,
                                                   Vector6d Delta_epsilon_tilde) override {
    VectorXd increment = VectorXd::Zero(3);
    const double Delta_epsilon_vol =
        Delta_epsilon_tilde(0) + Delta_epsilon_tilde(1) + Delta_epsilon_tilde(2);
    increment(0) = (c_ + beta_ * (state(0) + compute_p_prime(sigma))) * Delta_epsilon_vol;
    return increment;
  }

  bool defines_loading_start_state() override { return records_; }
  VectorXd compute_loading_start_state(Matrix3d sigma, const VectorXd& state) override {
    VectorXd start = state;
    start(1) = compute_q(sigma);
    start(2) = compute_p_prime(sigma);
    return start;
  }

 private:
  double K_, G_, H_, c_, beta_;
  bool follows_, records_;
  VectorXd state_;
};

}  // namespace soilstep
