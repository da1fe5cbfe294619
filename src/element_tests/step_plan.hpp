#pragma once

#include <array>

#include "element_tests/small_solve.hpp"
#include "types/types.hpp"

namespace soilstep {

/// One step of a test path: each of the six components is controlled either by a strain
/// increment over the step or by a target stress reached linearly over it, in n_increments
/// equal increments.
struct PathStep {
  int n_increments = 1;
  Vector6d strain_increment = Vector6d::Zero();
  Vector6d stress_target = Vector6d::Zero();
  std::array<bool, 6> stress_controlled{};
};

/// What stays the same over a step: which components are stress-controlled (S, whose strains
/// are the unknowns) and which strain-controlled (K), and the blocks of vectors and tangents
/// over them.
class Plan {
 public:
  explicit Plan(const PathStep& step);

  /// Number of stress-controlled components.
  int n() const { return n_; }
  /// Index of the j-th stress-controlled component.
  int S(int j) const { return S_[static_cast<size_t>(j)]; }
  /// v restricted to the stress-controlled components.
  VectorS pick(const Vector6d& v) const;
  /// Writes x into the stress-controlled components of v.
  void place(Vector6d& v, const VectorS& x) const;
  /// The block of C over the stress-controlled rows and columns.
  MatrixS block(const Matrix6d& C) const;
  /// The stress-controlled rows of C times the strain-controlled components of x.
  VectorS coupling(const Matrix6d& C, const Vector6d& x) const;

 private:
  std::array<int, 6> S_{}, K_{};
  int n_ = 0, n_K_ = 0;
};

}  // namespace soilstep
