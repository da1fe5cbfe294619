/*
 * Splits the six components by control type and moves vectors and tangents between the full and
 * the reduced numbering. For a full strain x, the stress-controlled rows of C * x equal block(C) *
 * pick(x) + coupling(C, x), so the unknown part can be solved for separately.
 */
#include "element_tests/step_plan.hpp"

namespace soilstep {

Plan::Plan(const PathStep& step) {
  for (int i = 0; i < 6; ++i) {
    // Flags set at 0 and 2 give S_ = {0, 2} and K_ = {1, 3, 4, 5}, in ascending order; slots past
    // the counts stay zero and are not read.
    if (step.stress_controlled[static_cast<size_t>(i)]) {
      S_[static_cast<size_t>(n_++)] = i;
    } else {
      K_[static_cast<size_t>(n_K_++)] = i;
    }
  }
}

VectorS Plan::pick(const Vector6d& v) const {
  VectorS x(n_);
  for (int j = 0; j < n_; ++j) x(j) = v(S(j));
  return x;
}

void Plan::place(Vector6d& v, const VectorS& x) const {
  for (int j = 0; j < n_; ++j) v(S(j)) = x(j);
}

MatrixS Plan::block(const Matrix6d& C) const {
  MatrixS B(n_, n_);
  for (int i = 0; i < n_; ++i) {
    for (int j = 0; j < n_; ++j) B(i, j) = C(S(i), S(j));
  }
  return B;
}

VectorS Plan::coupling(const Matrix6d& C, const Vector6d& x) const {
  VectorS y = VectorS::Zero(n_);
  for (int i = 0; i < n_; ++i) {
    for (int k = 0; k < n_K_; ++k) {
      const int c = K_[static_cast<size_t>(k)];
      y(i) += C(S(i), c) * x(c);
    }
  }
  return y;
}

}  // namespace soilstep
