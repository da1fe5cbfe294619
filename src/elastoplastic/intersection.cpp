#include "elastoplastic/intersection.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "model/log.hpp"
#include "model/voigt.hpp"

namespace soilstep {

double Intersection::f_at(double a) {
  callables.compute_elastic_increment(sigma_prime, state, a * Delta_epsilon_tilde,
                                      trial_Delta_sigma_prime_, trial_Delta_state_);
  trial_state_ = state;
  trial_state_ += trial_Delta_state_;
  return callables.compute_f(sigma_prime + trial_Delta_sigma_prime_, trial_state_);
}

double Intersection::solve(Matrix3d sigma_prime_value, const VectorXd& state_value,
                           Vector6d Delta_epsilon_tilde_value) {
  sigma_prime = sigma_prime_value;
  state = state_value;
  Delta_epsilon_tilde = Delta_epsilon_tilde_value;
  alpha_0 = 0.0;
  alpha_1 = 1.0;

  f_0 = callables.compute_f(sigma_prime, state);
  LOG_DEBUG("Intersection::solve") << "f_0 = " << f_0;
  f_1 = f_at(1.0);
  LOG_DEBUG("Intersection::solve") << "f_1 = " << f_1;

  const double FTOL = settings.FTOL;
  if (f_1 <= FTOL) {
    LOG_INFO("Intersection::solve") << "Fully elastic increment; alpha = 1.0";
    return 1.0;
  }
  // f_1 > FTOL is tested again so that a yield value that is not a number ends as illegal.
  if (f_1 > FTOL && std::abs(f_0) <= FTOL) {
    LOG_INFO("Intersection::solve") << "Check potential for elastoplastic unloading-reloading.";
    if (check_unload_reload()) {
      refine_alpha_bounds();
      LOG_INFO("Intersection::solve")
          << "Plastic increment: finding alpha via the Pegasus algorithm using alpha_0 = "
          << alpha_0 << " and alpha_1 = " << alpha_1 << ".";
      return pegasus_regula_falsi();
    }
    LOG_INFO("Intersection::solve") << "Fully plastic increment; alpha = 0.0.";
    return 0.0;
  }
  if (f_1 > FTOL && f_0 < -FTOL) {
    LOG_INFO("Intersection::solve") << "Plastic increment: finding alpha via the Pegasus "
                                       "algorithm using alpha_0 = 0.0 and alpha_1 = 1.0.";
    return pegasus_regula_falsi();
  }
  LOG_FATAL("Intersection::solve") << "Illegal stress state.";
  // A start outside the surface is returned to it by the plastic part; a yield value that is
  // not a number says nothing about where the stress is, so the increment cannot go on.
  if (std::isnan(f_1)) not_a_number("at the end of the elastic trial", 1.0);
  if (std::isnan(f_0)) not_a_number("at the start of the increment", -1.0);
  return 0.0;
}

void Intersection::not_a_number(const char* stage, double a) const {
  std::ostringstream message;
  if (a >= 0.0 && trial_Delta_state_.hasNaN()) {
    message << (state_follows_strain
                    ? "compute_elastic_state_variable_increment or "
                      "compute_strain_state_variable_increment returned a value that is not a "
                      "number"
                    : "compute_elastic_state_variable_increment returned a value that is not a "
                      "number");
  } else if (a >= 0.0 && trial_Delta_sigma_prime_.hasNaN()) {
    message << "The elastic stress increment (compute_D_e) is not a number";
  } else {
    message << "compute_f returned a value that is not a number";
  }
  message << " " << stage;
  if (a >= 0.0) message << " (alpha = " << a << ")";
  message << "; the increment cannot be integrated from a yield value that is not a number.";
  throw std::invalid_argument(message.str());
}

bool Intersection::check_unload_reload() {
  const Derivatives derivatives = callables.compute_derivatives(sigma_prime, state);
  const Vector6d u = to_voigt(derivatives.df_dsigma_prime);
  const Matrix6d D_e = callables.compute_D_e(sigma_prime, Matrix3d::Zero());
  const Vector6d v = D_e * Delta_epsilon_tilde;
  // Squared lengths in the denominator: only the sign of r is meaningful.
  const double r = u.dot(v) / (v.dot(v) * u.dot(u));
  if (r >= -settings.LTOL) {
    LOG_INFO("Intersection::check_unload_reload") << "No unload-reload in current increment.";
    return false;
  }
  LOG_INFO("Intersection::check_unload_reload") << "Elastoplastic unload-reload increment.";
  return true;
}

void Intersection::refine_alpha_bounds() {
  const int NSUB = settings.NSUB;
  const double d = (alpha_1 - alpha_0) / NSUB;
  double a = alpha_0 + d;
  for (int i = 0; i < NSUB; ++i) {
    const double f = f_at(a);
    if (std::isnan(f)) {
      LOG_FATAL("Intersection::refine_alpha_bounds")
          << "Transition not found therefore failed to compute valid bounds on alpha.";
      not_a_number("while bracketing the unload-reload crossing", a);
    }
    if (f > settings.FTOL) {
      alpha_1 = a;
      f_0 = f_at(alpha_0);
      f_1 = f_at(alpha_1);
      return;
    }
    alpha_0 = a;
    a = a + d;
  }
  LOG_FATAL("Intersection::refine_alpha_bounds")
      << "Transition not found therefore failed to compute valid bounds on alpha.";
}

double Intersection::pegasus_regula_falsi() {
  const double FTOL = settings.FTOL;
  const int MAXITS_YSI = settings.MAXITS_YSI;
  double f = FTOL;  // fails the first convergence test
  // The secant point of the bracket stands as the estimate when no iteration may run.
  double a = alpha_1 - f_1 * (alpha_1 - alpha_0) / (f_1 - f_0);
  int k = 0;
  while (k < MAXITS_YSI) {
    if (std::abs(f) < FTOL) break;
    a = alpha_1 - f_1 * (alpha_1 - alpha_0) / (f_1 - f_0);
    f = f_at(a);
    if (std::isnan(f)) break;  // reported below, after the record of a search that failed
    if (f * f_0 < 0.0) {
      alpha_1 = alpha_0;
      f_1 = f_0;
    } else {
      f_1 = f_1 * f_0 / (f_0 + f);
    }
    alpha_0 = a;
    f_0 = f;
    k = k + 1;
  }
  alpha = std::min(std::max(a, 0.0), 1.0);
  if (std::abs(f) < FTOL) {
    LOG_INFO("Intersection::pegasus_regula_falsi")
        << "Performed " << k << " Pegasus iteration(s): " << "alpha = " << alpha << "; "
        << "|f| = " << std::abs(f) << " < tolerance = " << FTOL << ".";
  } else {
    LOG_FATAL("Intersection::pegasus_regula_falsi")
        << "Performed " << MAXITS_YSI << " Pegasus iteration(s): alpha = " << alpha
        << "; |f| = " << std::abs(f) << " > tolerance = " << FTOL << ".";
    // A fraction that is not a number (equal values at both ends of the bracket) is reported as
    // a search that did not converge, below.
    if (std::isnan(f) && !std::isnan(a)) not_a_number("in the intersection search", a);
    // Going on with this fraction would integrate the rest as plastic from a stress that may
    // lie well inside the surface: a wrong result with no sign of it.
    std::ostringstream message;
    message << "Yield surface intersection did not converge: |f| = " << std::abs(f)
            << " > FTOL = " << FTOL << " after " << k << " Pegasus iteration(s) (MAXITS_YSI = "
            << MAXITS_YSI << ", alpha = " << alpha
            << "). Use smaller strain increments, a larger MAXITS_YSI or a better scaled yield "
               "function.";
    throw std::range_error(message.str());
  }
  return alpha;
}

}  // namespace soilstep
