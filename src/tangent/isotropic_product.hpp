#pragma once

#include "types/types.hpp"

namespace soilstep {

/// Products with an elastic matrix of the isotropic pattern: one value on the diagonal of the
/// normal block, one off it, one on the shear diagonal and zeros elsewhere, as isotropic
/// elasticity gives at any stress. The consistent tangent multiplies such a matrix into every
/// direction it carries at every stage; the pattern needs a sixth of the general product's
/// arithmetic. The sums run in the general product's order, term by term, and the terms left
/// out are products with zero, so that the results are the general product's to the bit (but
/// for the sign of a zero, and for a non-finite entry, which stays in its own row here).
class IsotropicProduct {
 public:
  /// Takes D, and whether it is of the pattern.
  bool set(const Matrix6d& D) {
    normal_ = D(0, 0);
    off_ = D(1, 0);
    shear_ = D(3, 3);
    isotropic_ = true;
    for (int j = 0; j < 6 && isotropic_; ++j) {
      for (int i = 0; i < 6; ++i) {
        const double expected = i < 3 && j < 3 ? (i == j ? normal_ : off_)
                                               : (i == j ? shear_ : 0.0);
        if (D(i, j) != expected) {
          isotropic_ = false;
          break;
        }
      }
    }
    return isotropic_;
  }
  bool isotropic() const { return isotropic_; }
  /// Whether both matrices are of the pattern with the same values, and so the same matrix:
  /// three comparisons in place of 36.
  bool same(const IsotropicProduct& other) const {
    return isotropic_ && other.isotropic_ && normal_ == other.normal_ && off_ == other.off_ &&
           shear_ == other.shear_;
  }

  /// D X for the D given to set, which must be of the pattern.
  template <int C>
  void times(const Eigen::Matrix<double, 6, C>& X, Eigen::Matrix<double, 6, C>& out) const {
    const double d = normal_, l = off_, g = shear_;
    for (int j = 0; j < X.cols(); ++j) {
      const double x0 = X(0, j), x1 = X(1, j), x2 = X(2, j);
      out(0, j) = d * x0 + l * x1 + l * x2;
      out(1, j) = l * x0 + d * x1 + l * x2;
      out(2, j) = l * x0 + l * x1 + d * x2;
      out(3, j) = g * X(3, j);
      out(4, j) = g * X(4, j);
      out(5, j) = g * X(5, j);
    }
  }

 private:
  double normal_ = 0.0, off_ = 0.0, shear_ = 0.0;
  bool isotropic_ = false;
};

}  // namespace soilstep
