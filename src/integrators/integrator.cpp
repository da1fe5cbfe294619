#include "integrators/integrator.hpp"

#include "model/log.hpp"

namespace soilstep {

void Integrator::solve(Matrix3d& sigma_prime, VectorXd& state, Vector6d Delta_epsilon_tilde_p) {
  LOG_DEBUG("Integrator::solve") << "Solver: " << settings.solver;
  LOG_DEBUG("Integrator::solve") << "Method: " << settings.method;
  if (settings.solver == "Explicit") {
    if (settings.method == "ModifiedEuler") {
      modified_euler.solve(sigma_prime, state, Delta_epsilon_tilde_p);
    } else if (settings.method == "RKDP") {
      rkdp.solve(sigma_prime, state, Delta_epsilon_tilde_p);
    } else {
      LOG_FATAL("Integrator::solve")
          << "Invalid method defined. This option is not yet implemented.";
    }
  } else {
    LOG_FATAL("Integrator::solve") << "Invalid solver defined. This option is not yet implemented.";
  }
}

}  // namespace soilstep
