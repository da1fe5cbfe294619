/*
 * Estimates one substep by evaluating the plastic response at the start point and again at the
 * point the first result leads to, then averaging the two increments. Half the gap between them,
 * made relative, becomes the error vector. The estimate goes to sigma_prime_ini and state_ini,
 * apart from the start values.
 */
#include "integrators/modified_euler.hpp"

#include <cmath>

#include "model/log.hpp"
#include "model/voigt.hpp"

namespace soilstep {

void ModifiedEuler::compute_initial_estimate() {
  const char* where = "ModifiedEuler::compute_initial_estimate";
  callables.compute_plastic_increment(sigma_prime, state, Delta_epsilon_tilde, Delta_sigma_1_,
                                      Delta_state_1_);
  const Matrix3d sigma_prime_1 = sigma_prime + to_tensor(Delta_sigma_1_);
  state_1_ = state;
  state_1_ += Delta_state_1_;
  callables.compute_plastic_increment(sigma_prime_1, state_1_, Delta_epsilon_tilde,
                                      Delta_sigma_2_, Delta_state_2_);
  LOG_DEBUG(where) << "State variable increment 1, Delta_state_1 = " << Delta_state_1_;
  LOG_DEBUG(where) << "State variable increment 2, Delta_state_2 = " << Delta_state_2_;

  sigma_prime_ini = sigma_prime + to_tensor(0.5 * (Delta_sigma_1_ + Delta_sigma_2_));
  state_ini = state;
  state_ini += 0.5 * (Delta_state_1_ + Delta_state_2_);
  LOG_DEBUG(where) << "Initial stress estimate, sigma_prime_ini_tilde = "
                   << to_voigt(sigma_prime_ini);
  LOG_DEBUG(where) << "State variable estimate, state_ini = " << state_ini;

  const Eigen::Index n = state.size();
  R_.resize(n + 1);
  // The average minus the first stage is (second - first) / 2, hence the 2 in the divisor. The
  // tensor norm counts each shear component twice, as both symmetric entries enter it.
  R_(0) = to_tensor(Delta_sigma_2_ - Delta_sigma_1_).norm() / (2.0 * sigma_prime_ini.norm());
  for (Eigen::Index i = 0; i < n; ++i) {
    // State variable i sits at i + 1, after the stress entry. Increments 4 and 6 with a scale of
    // 10 give 2 / 20 = 0.1.
    R_(i + 1) = std::abs(Delta_state_2_(i) - Delta_state_1_(i)) / (2.0 * state_error_scale(i));
  }
  LOG_DEBUG(where) << "Initial estimate error vector: " << R_;
  set_error_measure(R_);
  LOG_DEBUG(where) << "R_n = " << R_n;
}

}  // namespace soilstep
