/*
 * Builds one substep estimate from six evaluations of the plastic response, each started from a
 * weighted mix of the earlier ones. The stage results are kept in arrays, so that one pass at the
 * end can form both the estimate and its error from them. Stress and state go through the same
 * weights side by side.
 */
#include "integrators/rkdp.hpp"

#include <cmath>

#include "model/log.hpp"
#include "model/voigt.hpp"

namespace soilstep {

namespace {

const char* const stage_messages[6] = {
    "State variable increment 1, Delta_state_1 = ", "State variable increment 2, Delta_state_2 = ",
    "State variable increment 3, Delta_state_3 = ", "State variable increment 4, Delta_state_4 = ",
    "State variable increment 5, Delta_state_5 = ", "State variable increment 6, Delta_state_6 = ",
};

}  // namespace

void RKDP::compute_initial_estimate() {
  const char* where = "RKDP::compute_initial_estimate";
  const Eigen::Index n = state.size();
  // Stage k reads only results 0 to k - 1, so the order is fixed; stage 0 skips the inner loop and
  // starts from the unchanged point. Stage 2 starts from 3/40 of the first increment plus 9/40 of
  // the second, 0.3 of the way if they agree.
  for (int k = 0; k < 6; ++k) {
    Vector6d Delta_sigma_k = Vector6d::Zero();
    state_k_ = state;
    for (int j = 0; j < k; ++j) {
      Delta_sigma_k += DormandPrince::a[k][j] * Delta_sigma_[j];
      state_k_ += DormandPrince::a[k][j] * Delta_state_[j];
    }
    callables.compute_plastic_increment(sigma_prime + to_tensor(Delta_sigma_k), state_k_,
                                        Delta_epsilon_tilde, Delta_sigma_[k], Delta_state_[k]);
    LOG_DEBUG(where) << stage_messages[k] << Delta_state_[k];
  }

  Vector6d Delta_sigma = Vector6d::Zero();
  Vector6d E_sigma = Vector6d::Zero();
  state_ini = state;
  E_state_.setZero(n);
  // The b weights add up to 1 and the e weights to 0, so six equal stages give that same increment
  // and, up to rounding, no error. Stage 1 has zero weight in both and acts only through the later
  // stages.
  for (int j = 0; j < 6; ++j) {
    Delta_sigma += DormandPrince::b[j] * Delta_sigma_[j];
    E_sigma += DormandPrince::e[j] * Delta_sigma_[j];
    state_ini += DormandPrince::b[j] * Delta_state_[j];
    E_state_ += DormandPrince::e[j] * Delta_state_[j];
  }
  sigma_prime_ini = sigma_prime + to_tensor(Delta_sigma);
  LOG_DEBUG(where) << "Initial stress estimate, sigma_prime_ini_tilde = "
                   << to_voigt(sigma_prime_ini);
  LOG_DEBUG(where) << "State variable estimate, state_ini = " << state_ini;

  R_.resize(n + 1);
  // The e weights already are the difference of two solutions, so no further factor is needed.
  R_(0) = to_tensor(E_sigma).norm() / sigma_prime_ini.norm();
  for (Eigen::Index i = 0; i < n; ++i) {
    R_(i + 1) = std::abs(E_state_(i)) / state_error_scale(i);
  }
  LOG_DEBUG(where) << "Initial estimate error vector: " << R_;
  set_error_measure(R_);
  LOG_DEBUG(where) << "R_n = " << R_n;
}

}  // namespace soilstep
