/*
 * Keeps a material point's stress and the quantities derived from it in step. The stress setter
 * refreshes the tensor, the invariants, p_prime and q together, so the getters can return stored
 * values without computing. Writing sigma_prime directly bypasses this and leaves those values
 * stale. The compute functions work on their arguments, not on the stored stress, and can be used
 * for trial stresses.
 */
#include "model/model.hpp"

#include <cmath>
#include <stdexcept>

#include <Eigen/LU>

#include "model/log.hpp"

namespace soilstep {

Model::Model(const std::string& log_severity) { initialise_log(log_severity); }

void Model::initialise_log(const std::string& severity) { log::initialise(severity); }

bool Model::check_inputs(const std::string& name, int np, int ns, int np_expected,
                         int ns_expected) {
  // Both counts are checked before the throw, so one failed call can log both mismatches. The
  // result is never false: it is true or an exception.
  if (np != np_expected) {
    LOG_FATAL("Model::check_inputs") << np << " parameters supplied when " << np_expected
                                     << " expected.";
  }
  if (ns != ns_expected) {
    LOG_FATAL("Model::check_inputs") << ns << " state variables supplied when " << ns_expected
                                     << " expected.";
  }
  if (np == np_expected && ns == ns_expected) {
    LOG_INFO("Model::check_inputs") << name << " model instantiated with " << np
                                    << " parameters and " << ns << " state variables.";
    return true;
  }
  throw std::invalid_argument("Incorrect number of parameters or state variables supplied.");
}

void Model::set_sigma_prime_tilde(Vector6d value) {
  sigma_prime_tilde = value;
  sigma_prime = to_tensor(value);
  I_1 = sigma_prime.trace();
  // I_1 must be set first, as I_2, the deviator and J_2 are built from it.
  I_2 = 0.5 * (I_1 * I_1 - sigma_prime.cwiseProduct(sigma_prime).sum());
  I_3 = sigma_prime.determinant();
  const Matrix3d s = compute_s(sigma_prime, I_1 * one_third);
  // Zero up to rounding, because the mean stress has been taken off the diagonal.
  J_1 = s.trace();
  // For a diagonal stress of (3, 0, 0), I_1 = 3 and I_2 = 0, so J_2 = 3; q is then 3, the square
  // root of 3 J_2.
  J_2 = I_1 * I_1 * one_third - I_2;
  J_3 = s.determinant();
  p_prime = compute_p_prime(sigma_prime);
  q = compute_q(sigma_prime);
}

void Model::set_Delta_epsilon_tilde(Vector6d value) {
  Delta_epsilon_tilde = value;
  Delta_epsilon = to_tensor(value);
  solved = false;
}

double Model::compute_p_prime(Matrix3d s) const {
  return (s(1, 1) + s(2, 2) + s(0, 0)) * one_third;
}

double Model::compute_q(Matrix3d s) const {
  const double d12 = s(1, 1) - s(2, 2), d01 = s(0, 0) - s(1, 1), d20 = s(2, 2) - s(0, 0);
  const double shear = s(0, 1) * s(0, 1) + s(0, 2) * s(0, 2) + s(1, 2) * s(1, 2);
  return std::sqrt(0.5 * (d12 * d12 + d01 * d01 + d20 * d20 + 6.0 * shear));
}

Matrix3d Model::compute_s(Matrix3d sigma, double p) const { return sigma - p * eye; }

Matrix3d Model::compute_dq_dsigma_prime(Matrix3d sigma, Matrix3d s, double q_value) const {
  Matrix3d result = Matrix3d::Zero();
  // With no deviatoric stress the factor below would divide by zero.
  if (q_value == 0.0) return result;
  const double f = 3.0 / (2.0 * q_value);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Off-diagonal entries can come from sigma, since sigma and s differ only on the diagonal.
      // They are doubled because each shear stress stands for two tensor entries. A diagonal
      // stress of (3, 0, 0) has q = 3 and f = 0.5, which gives 1, -0.5 and -0.5.
      result(i, j) = (i == j) ? f * s(i, i) : 2.0 * f * sigma(i, j);
    }
  }
  return result;
}

}  // namespace soilstep
