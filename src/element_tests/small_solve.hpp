#pragma once

#include <cmath>

#include <Eigen/Core>

namespace soilstep {

/// Vectors and square matrices over the stress-controlled components of a step: at most six
/// entries a side, held on the stack.
using VectorS = Eigen::Matrix<double, Eigen::Dynamic, 1, Eigen::ColMajor, 6, 1>;
using MatrixS = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, 6, 6>;

/// Largest |entry|. Where the magnitudes do not add up to a finite number (an entry is NaN or
/// infinite) it is their sum instead, so that a NaN is never hidden behind a larger entry.
template <typename Derived>
double max_abs(const Eigen::MatrixBase<Derived>& v) {
  double total = 0.0, largest = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    const double a = std::abs(v(i));
    total += a;
    if (i == 0 || a > largest) largest = a;
  }
  return std::isfinite(total) ? largest : total;
}

/// Largest |entry|, NaN when an entry is NaN.
template <typename Derived>
double largest_magnitude(const Eigen::MatrixBase<Derived>& v) {
  double largest = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    const double a = std::abs(v(i));
    if (std::isnan(a)) return a;
    if (a > largest) largest = a;
  }
  return largest;
}

/// x with J x = r for the driver's systems of one to six unknowns; false when J is (nearly)
/// singular. Closed forms up to three unknowns (the ready tests need one to three), LU beyond;
/// |det| below 1e-12 of the product of the column lengths (the Hadamard ratio, a scale-free
/// measure) counts as singular: the columns are then parallel to within about 1e-12 rad.
bool small_solve(const MatrixS& J, const VectorS& r, VectorS& x);

}  // namespace soilstep
