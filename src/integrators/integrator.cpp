/*
 * Picks one of two explicit schemes by exact, case-sensitive string comparison, solver name first
 * and method name second, and hands it the arguments as received. A name that matches nothing ends
 * in an exception, so a normal return means that a scheme's solve has run.
 */
#include "integrators/integrator.hpp"

#include <stdexcept>

#include "model/log.hpp"

namespace soilstep {

void Integrator::solve(Matrix3d& sigma_prime, VectorXd& state, Vector6d Delta_epsilon_tilde_p,
                       const VectorXd& state_scales) {
  LOG_DEBUG("Integrator::solve") << "Solver: " << settings.solver;
  LOG_DEBUG("Integrator::solve") << "Method: " << settings.method;
  if (settings.solver == "Explicit") {
    if (settings.method == "ModifiedEuler") {
      modified_euler.solve(sigma_prime, state, Delta_epsilon_tilde_p, state_scales);
    } else if (settings.method == "RKDP") {
      rkdp.solve(sigma_prime, state, Delta_epsilon_tilde_p, state_scales);
    } else {
      // The record appears only if the severity admits fatal messages; with logging off, the
      // exception from unknown_scheme is what tells the caller, and it names both settings.
      LOG_FATAL("Integrator::solve")
          << "Invalid method defined. This option is not yet implemented.";
      unknown_scheme();
    }
  } else {
    LOG_FATAL("Integrator::solve") << "Invalid solver defined. This option is not yet implemented.";
    unknown_scheme();
  }
}

void Integrator::unknown_scheme() const {
  // Going on would store the elastic part alone as if the increment had been integrated.
  throw std::invalid_argument("Unknown integration scheme: solver \"" + settings.solver +
                              "\", method \"" + settings.method +
                              "\" (expected solver \"Explicit\" with method \"ModifiedEuler\" "
                              "or \"RKDP\").");
}

}  // namespace soilstep
