/*
 * Implements a Modified Cam Clay model whose single state variable is p_c. The engine calls the
 * overrides for stiffness, yield value and derivatives; the last two use the state passed in,
 * while the stiffness reads the stored one.
 */
#pragma once

#include <cmath>
#include <stdexcept>

#include "elastoplastic/elastoplastic.hpp"

namespace soilstep {

/// Modified Cam Clay written directly in C++ against the engine, with the formulas of the
/// ready Python and compiled models: the fastest a model can be, for the benchmark only.
class NativeModifiedCamClay : public Elastoplastic {
 public:
  NativeModifiedCamClay(double M, double lambda, double kappa, double nu, double p_c)
      : M_(M), lambda_(lambda), kappa_(kappa), nu_(nu), state_(VectorXd::Constant(1, p_c)) {
    set_model_name("Modified Cam Clay");
    set_model_type("Elastoplastic");
  }

  VectorXd get_state_variables() override { return state_; }
  void set_state_variables(VectorXd state) override {
    if (state.size() != 1) throw std::invalid_argument("one state variable expected");
    state_ = std::move(state);
  }

  Matrix6d compute_D_e(Matrix3d sigma, Matrix3d Delta_epsilon) override {
    double p = compute_p_prime(sigma);
    // Written as a negated test so that NaN is caught too. The floor scales with p_c: 100 gives
    // 1e-4.
    if (!(p > 0.0)) p = 1e-6 * state_(0);
    const double K =
        compute_K_Butterfield(p, compute_Delta_epsilon_vol(Delta_epsilon), kappa_, 1e-8 * kappa_);
    return compute_isotropic_linear_elastic_matrix(K, compute_G_given_K_nu(K, nu_));
  }

  double compute_f(Matrix3d sigma, const VectorXd& state) override {
    const double p = compute_p_prime(sigma);
    if (!(p > 0.0)) throw std::invalid_argument("p' is not positive");
    const double q_value = compute_q(sigma);
    // With M = 1, p = 100 and q = 50 the first logarithm takes 100 + 25 = 125, so f is zero at p_c
    // = 125.
    return std::log(p + q_value * q_value * (1.0 / (M_ * M_)) / p) - std::log(state(0));
  }

  Derivatives compute_derivatives(Matrix3d sigma, const VectorXd& state) override {
    const double inv_M2 = 1.0 / (M_ * M_);
    const double p_c = state(0);
    double p = compute_p_prime(sigma);
    const double q_value = compute_q(sigma);
    // Uses the mean stress before the floor below, since the deviator must match the actual
    // stress.
    Matrix3d a = compute_dq_dsigma_prime(sigma, compute_s(sigma, p), q_value);
    if (!(p > 0.0)) p = 1e-6 * p_c;
    const double r = q_value * q_value * inv_M2 / p;
    const double c = 1.0 / (p + r);
    a *= 2.0 * q_value * inv_M2 * c / p;
    // This is df/dp', shared equally by the diagonal entries. For the numbers in compute_f, r =
    // 25, c = 0.008 and trace = 0.006, so each gets 0.002. It vanishes at q = M p, where hardening
    // is zero too.
    const double trace = c * (1.0 - r / p);
    const double third = trace / 3.0;
    a(0, 0) += third;
    a(1, 1) += third;
    a(2, 2) += third;
    const double hardening = trace * (1.0 / (lambda_ - kappa_));
    Derivatives derivatives;
    derivatives.df_dsigma_prime = a;
    derivatives.dg_dsigma_prime = a;
    derivatives.H_s = VectorXd::Constant(1, hardening);
    // Multiplying this by df/dp_c = -1/p_c gives back H_s, so the two must change together.
    derivatives.B_s = VectorXd::Constant(1, -p_c * hardening);
    return derivatives;
  }

 private:
  double M_, lambda_, kappa_, nu_;
  VectorXd state_;
};

}  // namespace soilstep
