/*
 * Drives the model through its setters, solve and getters, and builds a tangent from its elastic
 * stiffness and yield derivatives. Each trial sets its whole starting point anew, so trials do not
 * build on one another; the model stays at the last trial's end until restore or another trial
 * moves it.
 */
#include "element_tests/trial_model.hpp"

#include <cmath>

#include "model/voigt.hpp"

namespace soilstep {

// The flag counts only for an elastoplastic model, since solve_unguarded is reached through
// plastic_, which is null otherwise.
TrialModel::TrialModel(Elastic& model, Elastoplastic* plastic, bool flag_held)
    : model_(model),
      plastic_(plastic),
      flag_held_(flag_held && plastic != nullptr),
      ftol_(plastic != nullptr ? plastic->settings.FTOL : 0.0) {}

void TrialModel::trial(const Vector6d& sigma0, const VectorXd& state0, const Vector6d& deps,
                       Vector6d& sigma, VectorXd& state) {
  model_.set_sigma_prime_tilde(sigma0);
  model_.set_state_variables(state0);
  model_.set_Delta_epsilon_tilde(deps);
  if (flag_held_) {
    plastic_->solve_unguarded();
  } else {
    model_.solve();
  }
  sigma = model_.get_sigma_prime_tilde();
  state = model_.get_state_variables();
}

void TrialModel::restore(const Vector6d& sigma0, const VectorXd& state0) {
  model_.set_sigma_prime_tilde(sigma0);
  model_.set_state_variables(state0);
}

Matrix6d TrialModel::continuum_tangent(const Vector6d& sigma, const VectorXd& state,
                                       const Vector6d& deps) {
  const Matrix3d T = to_tensor(sigma);
  const Matrix6d D = model_.compute_D_e(T, Matrix3d::Zero());
  if (plastic_ == nullptr) return D;
  // A point up to FTOL inside the surface still counts as on it, so a converged stress that is
  // slightly off keeps its plastic tangent.
  if (plastic_->compute_f(T, state) < -ftol_) return D;
  const Derivatives d = plastic_->compute_derivatives(T, state);
  const Vector6d a = to_voigt(d.df_dsigma_prime);
  const Vector6d b = to_voigt(d.dg_dsigma_prime);
  double H = 0.0;
  for (Eigen::Index i = 0; i < d.H_s.size(); ++i) H += d.H_s(i);
  const Eigen::Matrix<double, 1, 6> aD = a.transpose() * D;
  if (aD.dot(deps) <= 0.0) return D;  // unloading from the surface
  // Negating the comparison sends a NaN to the elastic branch as well. In one dimension, D = 100,
  // a = b = 1 and H = 25 give 100 - 100 * 100 / 125 = 20.
  const double denominator = aD.dot(b) + H;
  if (!(denominator > 0.0) || !std::isfinite(denominator)) return D;
  return D - (D * b) * aD / denominator;
}

}  // namespace soilstep
