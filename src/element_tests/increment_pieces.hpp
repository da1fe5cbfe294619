#pragma once

#include <optional>

#include "element_tests/mixed_newton.hpp"
#include "element_tests/path_history.hpp"

namespace soilstep {

/// A converged increment: the stress and state at its end, its strain increment, the Newton
/// iterations of its pieces and the size of the next piece (in increments).
struct Increment {
  Vector6d sigma;
  VectorXd state;
  Vector6d deps;
  int iterations = 0;
  double size = 1.0;
};

/// Where an increment goes: from path0 to path1 (the stress-controlled components), starting at
/// pseudo-time t0 (in increments), with the known strains deps_known.
struct IncrementPath {
  const VectorS& path0;
  const VectorS& path1;
  double t0;
  double tol;                      ///< of the increment's end
  std::optional<double> path_tol;  ///< of its pieces' stray from the path; none: straight
  std::optional<double> max_turn;  ///< of the strain increment's direction between pieces
  double size;                     ///< of the first piece, in increments
  int max_pieces;
};

/// One increment as one or more pieces.
///
/// The engine takes each increment along a straight line in strain space, whereas a
/// mixed-control path is curved there. A piece's stray from the prescribed path (the midpoint
/// deviation of a chord, J u'' h^2 / 8, with u'' from the unknown strains of this piece and the
/// one before) sets the size of the next piece as an error estimate sets an ODE step; a piece
/// that strays more than four times path_tol is taken again, smaller. Pieces inside the
/// increment meet their targets to path_tol, the increment's end to tol. Once four increment
/// ends of the step are known, a smooth stretch is taken as balanced pieces instead.
Increment take_increment(MixedNewton& driver, const Plan& plan, PathHistory& history,
                         const Vector6d& sigma, const VectorXd& state,
                         const Vector6d& deps_known, const IncrementPath& path);

}  // namespace soilstep
