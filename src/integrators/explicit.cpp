#include "integrators/explicit.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "model/log.hpp"

namespace soilstep {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::range_error(message); }

}  // namespace

int Explicit::accept_substep() {
  LOG_DEBUG("Explicit::solve") << "Increment accepted.";
  sigma_prime_c = sigma_prime_ini;
  state_c = state_ini;
  sigma_prime_u = sigma_prime_c;
  state_u = state_c;
  int ITS_YSC = 0;
  callables.check_yield_surface_drift(sigma_prime_u, state_u, sigma_prime_c, state_c, ITS_YSC);
  sigma_prime = sigma_prime_c;
  state = state_c;
  T = T + dT;
  if (sizes != nullptr) sizes->taken.push_back(dT);
  return ITS_YSC;
}

bool Explicit::solve_held(Matrix3d& sigma_prime_arg, VectorXd& state_arg,
                          const Vector6d& Delta_epsilon_tilde_p) {
  sigma_prime = sigma_prime_arg;
  state = state_arg;
  T = 0.0;
  const SolveRecord::Mark mark = record != nullptr ? record->mark() : SolveRecord::Mark{};
  const Eigen::Index n = sizes->held_count;
  int corrections = 0;
  const auto give_up = [&](const char* why) {
    if (record != nullptr) record->truncate(mark);
    sizes->taken.clear();
    LOG_DEBUG("Explicit::solve") << "Held substep sizes cannot serve (" << why
                                 << "); sizes chosen afresh.";
    return false;
  };
  for (Eigen::Index k = 0; k < n; ++k) {
    // The last substep ends the plastic part exactly, whatever the sizes add up to.
    dT = k + 1 == n ? 1.0 - T : sizes->held[k];
    LOG_DEBUG("Explicit::solve") << "Plastic increment, held dT = " << dT;
    if (!(std::isfinite(dT) && dT > 0.0)) return give_up("a size that is not positive");
    Delta_epsilon_tilde = dT * Delta_epsilon_tilde_p;
    compute_initial_estimate();
    if (!(R_n < held_error_band * settings.STOL)) {
      return give_up("an error measure not below the band over STOL");
    }
    if (record != nullptr) {
      record->substep_sizes.push_back(dT);
      record->accepted.push_back(1);
    }
    try {
      corrections += accept_substep();
    } catch (const std::range_error&) {
      return give_up("a drift correction that did not converge");
    }
  }
  if (record != nullptr) record->sizes_held = true;
  LOG_INFO("Explicit::solve") << "Elastoplastic stress increment integrated to within a "
                                 "tolerance FTOL = "
                              << settings.FTOL << " via " << n << " held substeps and "
                              << corrections << " drift corrections.";
  sigma_prime_arg = sigma_prime;
  state_arg = state;
  return true;
}

void Explicit::solve(Matrix3d& sigma_prime_arg, VectorXd& state_arg,
                     Vector6d Delta_epsilon_tilde_p, const VectorXd& state_scales_arg) {
  state_scales = state_scales_arg;
  if (sizes != nullptr) {
    sizes->taken.clear();
    if (sizes->held_count > 0) {
      if (solve_held(sigma_prime_arg, state_arg, Delta_epsilon_tilde_p)) return;
      sizes->renewed = true;
    }
  }
  sigma_prime = sigma_prime_arg;
  state = state_arg;
  dT = 1.0;
  T = 0.0;
  int substeps = 0;
  int corrections = 0;
  do {
    LOG_DEBUG("Explicit::solve") << "Plastic increment, dT = " << dT;
    Delta_epsilon_tilde = dT * Delta_epsilon_tilde_p;
    LOG_DEBUG("Explicit::solve") << "Computing initial stress increment estimate.";
    compute_initial_estimate();
    if (record != nullptr) {
      record->substep_sizes.push_back(dT);
      record->accepted.push_back(accepted ? 1 : 0);
    }
    if (accepted) {
      corrections += accept_substep();
      substeps += 1;
    }
    const double size = dT;
    compute_new_substep_size();
    // A rejected substep that can shrink no further would be retried unchanged for ever.
    if (!accepted && size <= settings.DT_MIN) {
      std::ostringstream message;
      message << "Substep of size dT = " << size << " (DT_MIN = " << settings.DT_MIN
              << ") was rejected with error R_n = " << R_n << " not below STOL = "
              << settings.STOL << "; the increment cannot be integrated to this tolerance.";
      if (!std::isfinite(R_n)) {
        message << " The error measure is not finite: a stress estimate of zero, or a "
                   "non-finite increment from the model, leaves it undefined.";
      }
      fail(message.str());
    }
    if (T < 1.0 && !(std::isfinite(dT) && dT > 0.0)) {
      std::ostringstream message;
      message << "Substep size dT = " << dT << " at pseudo-time T = " << T
              << " is not a positive finite number (STOL = " << settings.STOL
              << ", DT_MIN = " << settings.DT_MIN << ").";
      fail(message.str());
    }
  } while (T < 1.0);
  if (record != nullptr && sizes != nullptr && sizes->fixed) record->sizes_held = true;
  LOG_INFO("Explicit::solve") << "Elastoplastic stress increment integrated to within a "
                                 "tolerance FTOL = "
                              << settings.FTOL << " via " << substeps << " substeps and "
                              << corrections << " drift corrections.";
  sigma_prime_arg = sigma_prime;
  state_arg = state;
}

double Explicit::compute_new_substep_size() {
  const double DT_MIN = settings.DT_MIN;
  if (dT == DT_MIN) {
    LOG_FATAL("Explicit::compute_new_substep_size")
        << "Minimum step size DT_MIN = " << DT_MIN
        << " failed to generated an accepted increment.";
  }
  const double q = 0.9 * std::pow(settings.STOL / R_n, 1.0 / order);
  // fmax/fmin: an error measure that is not finite shrinks a rejected substep the most.
  const double factor = accepted ? std::min(q, 1.1) : std::fmin(std::fmax(q, 0.1), 1.0);
  dT = factor * dT;
  if (DT_MIN > dT) dT = DT_MIN;
  if (dT > 1.0 - T) dT = 1.0 - T;
  return dT;
}

void Explicit::set_error_measure(const VectorXd& R) {
  double largest = R(0);
  for (Eigen::Index i = 1; i < R.size(); ++i) {
    if (std::isnan(R(i)) || R(i) > largest) largest = R(i);
    if (std::isnan(largest)) break;
  }
  R_n = largest;
  if (settings.EPS > R_n) R_n = settings.EPS;
  accepted = R_n < settings.STOL;
}

}  // namespace soilstep
