#pragma once

#include <Eigen/Core>

namespace soilstep {

/// A stress or strain in vector form: components 11, 22, 33, 12, 13, 23.
using Vector6d = Eigen::Matrix<double, 6, 1>;
/// A symmetric second-order tensor (stress, strain increment, gradient).
using Matrix3d = Eigen::Matrix<double, 3, 3>;
/// A 6 by 6 material matrix acting on vector forms.
using Matrix6d = Eigen::Matrix<double, 6, 6>;
/// How a 6 by 6 material matrix changes: one row per entry of the matrix, row by row, and one
/// column per component of the stress vector and then of the strain-increment vector.
using ElasticJacobian = Eigen::Matrix<double, 36, 12>;
/// State variables and parameters: any length.
using VectorXd = Eigen::VectorXd;

/// The double nearest to 1/3; one third is always applied as this multiplication.
inline constexpr double one_third = 1.0 / 3.0;

}  // namespace soilstep
