#pragma once

#include <cmath>
#include <limits>

#include "model/voigt.hpp"
#include "tangent/tangent_kind.hpp"
#include "types/types.hpp"

namespace soilstep {

/// Step of the forward differences that the tangents take of a model's own operations: the
/// square root of the machine epsilon, relative to the size of what is perturbed.
inline const double tangent_difference_step = std::sqrt(std::numeric_limits<double>::epsilon());

/// Step of the central differences taken over strain increments: the cube root of the machine
/// epsilon times the increment's largest entry, but not below that of a strain of 1e-3, where
/// the nonlinearity of soil elasticity lives; a smaller step would leave rounding noise of
/// secant moduli in the result.
inline double strain_difference_step(const Vector6d& y) {
  static const double cube_root = std::cbrt(std::numeric_limits<double>::epsilon());
  return cube_root * std::max(y.cwiseAbs().maxCoeff(), 1e-3);
}

/// NaN in the columns of a tangent outside `components`, which were not formed.
inline void keep_columns(Matrix6d& tangent, StrainComponents components) {
  for (int j = 0; j < 6; ++j) {
    if (!(components & (1u << j))) tangent.col(j).setConstant(std::numeric_limits<double>::quiet_NaN());
  }
}

/// A direction with no special relation to the axes, to test whether an elastic matrix
/// depends on the strain increment or the stress at all.
inline Vector6d probe_direction() {
  Vector6d v;
  v << 0.81, -0.53, 0.37, 0.29, -0.17, 0.11;
  return v;
}

/// Derivative of the elastic stress increment D_e(sigma, y) y with respect to y, from the
/// matrix at y and its Jacobian there: column k is D_e's column k plus (dD_e/dy_k) y.
inline Matrix6d elastic_increment_tangent(const Matrix6d& D_at_y, const ElasticJacobian& J,
                                          const Vector6d& y) {
  Matrix6d E = D_at_y;
  for (int k = 0; k < 6; ++k) {
    const Eigen::Map<const Eigen::Matrix<double, 6, 6, Eigen::RowMajor>> change(
        J.col(6 + k).data());
    E.col(k) += change * y;
  }
  return E;
}

/// Derivative of the elastic stress increment D_e(sigma, y) y with respect to the strain
/// increment y (engineering shear strains), for an elastic matrix that may depend on the
/// increment (a secant modulus), by central differences. `D_e(sigma, Delta_epsilon)` is the
/// model's operation; the matrix at y itself is written to `D_at_y`. Where the matrix does not
/// change along a probe direction, it is taken as independent of the increment and is its own
/// derivative.
template <class ElasticMatrix>
Matrix6d elastic_increment_tangent(ElasticMatrix&& D_e, const Matrix3d& sigma, const Vector6d& y,
                                   Matrix6d& D_at_y) {
  D_at_y = D_e(sigma, to_tensor(y));
  const double t = strain_difference_step(y);
  const Vector6d probe = y + t * probe_direction();
  if (D_e(sigma, to_tensor(probe)) == D_at_y) return D_at_y;
  Matrix6d E;
  for (int j = 0; j < 6; ++j) {
    Vector6d up = y, down = y;
    up(j) += t;
    down(j) -= t;
    E.col(j) = (D_e(sigma, to_tensor(up)) * up - D_e(sigma, to_tensor(down)) * down) /
               (up(j) - down(j));
  }
  return E;
}

}  // namespace soilstep
