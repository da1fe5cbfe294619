/*
 * Advances the stress by one linear step with an elastic matrix taken at the start stress, and
 * supplies modulus formulas from which a concrete model can build that matrix. Both solves take
 * the solve flag and then share one private update, which refreshes the tensor and vector stress,
 * p_prime and q together. A consistent tangent is formed before that update because it needs the
 * start stress; the other kinds are evaluated after it.
 */
#include "elastic/elastic.hpp"

#include <cmath>
#include <stdexcept>

#include "model/log.hpp"
#include "tangent/elastic_tangent.hpp"

namespace soilstep {

Elastic::Elastic(const std::string& log_severity) : Model("none") {
  initialise_log(log_severity);
}

void Elastic::solve() {
  const SolveFlag::Guard guard(solve_flag);
  apply_elastic_increment();
}

Matrix6d Elastic::solve_with_tangent(TangentKind kind, StrainComponents components) {
  const SolveFlag::Guard guard(solve_flag);
  Matrix6d tangent;
  if (kind == TangentKind::consistent) {
    Matrix6d D_at_increment;
    tangent = elastic_increment_tangent(
        [this](const Matrix3d& sigma, const Matrix3d& strain) {
          return compute_D_e(sigma, strain);
        },
        sigma_prime, Delta_epsilon_tilde, D_at_increment);
    keep_columns(tangent, components);
  }
  apply_elastic_increment();
  if (kind != TangentKind::consistent) tangent = compute_D_e(sigma_prime, Matrix3d::Zero());
  return tangent;
}

void Elastic::apply_elastic_increment() {
  D_e = compute_D_e(sigma_prime, Delta_epsilon);
  // The vector form is accumulated and the tensor rebuilt from it, so both must describe the same
  // stress on entry.
  sigma_prime_tilde += D_e * Delta_epsilon_tilde;
  sigma_prime = to_tensor(sigma_prime_tilde);
  p_prime = (sigma_prime(1, 1) + sigma_prime(2, 2) + sigma_prime(0, 0)) * one_third;
  q = compute_q(sigma_prime);
}

double Elastic::compute_Delta_epsilon_vol(Matrix3d Delta_epsilon_value) const {
  return Delta_epsilon_value(1, 1) + Delta_epsilon_value(2, 2) + Delta_epsilon_value(0, 0);
}

double Elastic::compute_K_Butterfield(double p, double Delta_epsilon_vol, double kappa,
                                      double tol) const {
  double K;
  // The separate zero test prevents 0/0 when tol is negative.
  if (std::abs(Delta_epsilon_vol) > tol && Delta_epsilon_vol != 0.0) {
    // With p = 100, kappa = 0.01 and a volumetric strain of 0.01 this gives (e - 1) * 10000, about
    // 17183, against 10000 from the other branch.
    K = (std::exp(Delta_epsilon_vol / kappa) - 1.0) * (p / Delta_epsilon_vol);
  } else {
    K = p / kappa;
  }
  LOG_VERBOSE("Elastic::compute_K_Butterfield") << "Bulk modulus, K = " << K;
  return K;
}

double Elastic::compute_G_given_K_nu(double K, double nu) const {
  // K = 100 and nu = 0.25 give 0.5 * 300 / 2.5 = 60; nu = 0.5 gives zero, which
  // check_elastic_parameters rejects.
  const double G = ((1.0 - (nu + nu)) * 3.0 * K) / ((nu + 1.0) + (nu + 1.0));
  LOG_VERBOSE("Elastic::compute_G_given_K_nu") << "Shear modulus, G = " << G;
  return G;
}

Matrix6d Elastic::compute_isotropic_linear_elastic_matrix(double K, double G) const {
  check_elastic_parameters(K, G);
  constexpr double four_thirds = 4.0 / 3.0, two_thirds = 2.0 / 3.0;
  Matrix6d D = Matrix6d::Zero();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) D(i, j) = (i == j) ? G * four_thirds + K : K - G * two_thirds;
    D(i + 3, i + 3) = G;
  }
  return D;
}

void Elastic::check_elastic_parameters(double K, double G) const {
  const char* where = "Elastic::check_elastic_parameters";
  if (std::isnan(K)) { LOG_FATAL(where) << "Bulk modulus is " << K << "."; }
  if (std::isnan(G)) { LOG_FATAL(where) << "Shear modulus is " << G << "."; }
  if (K <= 0.0) { LOG_FATAL(where) << "Bulk modulus less than or equal to zero."; }
  if (G <= 0.0) { LOG_FATAL(where) << "Shear modulus less than or equal to zero."; }
  // NaN fails both comparisons, so the negated test rejects it along with zero and negative
  // moduli.
  if (!(K > 0.0 && G > 0.0)) throw std::invalid_argument("Invalid elastic parameters.");
}

}  // namespace soilstep
