#pragma once

#include <array>

#include "element_tests/small_solve.hpp"
#include "types/types.hpp"

namespace soilstep {

/// The unknown strains of the pieces taken so far in a step, per unit of pseudo-time (one
/// increment), for the first iterate of the next piece and the estimate of how far a straight
/// piece strays from the path.
class PathHistory {
 public:
  /// Records the end of an increment at pseudo-time t whose unknown strains were u; the last
  /// four ends (points on the path met to the increment's tolerance, unlike the ends of inner
  /// pieces) are kept, with the strains summed from the start of the step.
  void end(double t, const VectorS& u);
  int n_ends() const { return n_ends_; }
  /// Pseudo-time of the last increment end.
  double last_end() const { return end_t_[n_ends_ - 1]; }
  /// Second derivative of the unknown strains in the middle of the next increment, from the
  /// cubic through the four ends.
  VectorS curvature() const;
  /// Unknown strains from the last end to the end of piece i (1 to m) of the next increment
  /// in m equal pieces, by the same cubic.
  VectorS ahead(int m, int i) const;

  /// Records a piece of size h centred at t_mid whose unknown strains were u; d is its whole
  /// strain increment, or null where the caller keeps none.
  void add(double t_mid, double h, const VectorS& u, const Vector6d* d);
  bool has_rate() const { return n_rates_ > 0; }
  const VectorS& last_rate() const { return rate_[n_rates_ - 1]; }
  double last_h() const { return h_[n_rates_ - 1]; }
  /// The strain increment of the last piece, null where none was recorded.
  const Vector6d* last() const { return has_last_ ? &last_ : nullptr; }
  /// The unknown strains of a piece of size h centred at t_mid, extrapolated from the rates of
  /// the last pieces (up to a quadratic through three); false before any piece.
  bool predict(double t_mid, double h, VectorS& out) const;

 private:
  /// Node times relative to the last end.
  std::array<double, 4> nodes() const;

  std::array<double, 3> t_{}, h_{};
  std::array<VectorS, 3> rate_;
  int n_rates_ = 0;
  Vector6d last_ = Vector6d::Zero();
  bool has_last_ = false;
  std::array<double, 4> end_t_{};
  std::array<VectorS, 4> end_u_;
  int n_ends_ = 0;
  VectorS total_;
  bool has_total_ = false;
};

}  // namespace soilstep
