/*
 * Solves a small dense system by a method chosen from its size, refusing a matrix whose
 * determinant is tiny against the product of its column lengths. On false, x has been resized but
 * holds no solution.
 */
#include "element_tests/small_solve.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

namespace soilstep {

namespace {

constexpr double singular = 1e-12;

}  // namespace

bool small_solve(const MatrixS& J, const VectorS& r, VectorS& x) {
  const Eigen::Index n = r.size();
  // x and r must be different objects: with two unknowns, x(0) is written before r(0) is read
  // again.
  x.resize(n);
  if (n == 1) {
    const double a = J(0, 0);
    if (!(a != 0.0 && std::isfinite(a))) return false;
    x(0) = r(0) / a;
    return true;
  }
  if (n == 2) {
    const double a = J(0, 0), b = J(0, 1), c = J(1, 0), d = J(1, 1);
    const double det = a * d - b * c;
    const double scale = std::hypot(a, c) * std::hypot(b, d);
    // The test is negated so that a NaN determinant fails it too. Columns (1, 1) and (1, 1 +
    // 1e-13) give det 1e-13 against a scale of 2, hence false.
    if (!(std::abs(det) > singular * scale && std::isfinite(det))) return false;
    x(0) = (d * r(0) - b * r(1)) / det;
    x(1) = (a * r(1) - c * r(0)) / det;
    return true;
  }
  if (n == 3) {
    const Eigen::Vector3d c0 = J.col(0), c1 = J.col(1), c2 = J.col(2), rr = r;
    const Eigen::Vector3d c12 = c1.cross(c2);
    const double det = c0.dot(c12);
    const double scale = c0.norm() * c1.norm() * c2.norm();
    if (!(std::abs(det) > singular * scale && std::isfinite(det))) return false;
    x(0) = rr.dot(c12) / det;
    x(1) = c0.dot(rr.cross(c2)) / det;
    x(2) = c0.dot(c1.cross(rr)) / det;
    return true;
  }
  if (!J.allFinite()) return false;
  const Eigen::PartialPivLU<MatrixS> lu(J);
  const MatrixS& U = lu.matrixLU();
  // The product of the pivots is |det|, as row exchanges change only its sign. Summing logarithms
  // forms the same ratio as above without overflow or underflow in the products.
  double log_ratio = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double pivot = std::abs(U(i, i));
    const double length = J.col(i).norm();
    if (pivot == 0.0 || !(length > 0.0)) return false;
    log_ratio += std::log(pivot) - std::log(length);
  }
  if (log_ratio < std::log(singular)) return false;
  x = lu.solve(r);
  return true;
}

}  // namespace soilstep
