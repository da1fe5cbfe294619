#include "element_tests/increment_pieces.hpp"

#include <algorithm>
#include <cmath>

namespace soilstep {

namespace {

// Weight of the junction offsets of a balanced increment. Zero mean deviation from the path
// (weight 1) is what a constant sensitivity of the end state would ask; against the closed-form
// drained Cam Clay paths twice that left a tenth of the error, so the measured weight is used.
constexpr double balance = 2.0;
// A balanced increment is taken as more than two pieces only where one chord would stray more
// than this many times the path tolerance (the balance already cancels the leading error).
constexpr double balanced_stray = 4.0;

Vector6d unit(const Vector6d& v) {
  const double norm = std::sqrt(v.dot(v));
  return norm > 0.0 ? Vector6d(v / norm) : v;
}

// One increment of a smooth stretch as m >= 2 equal pieces whose inner ends are set off the
// path so that the deviations of the straight pieces from it cancel on average.
//
// A straight piece of pseudo-time h strays from a curved path by J u'' s (h - s) / 2 at s, on
// one side, so chords that end on the path build up an error of one sign (second order). Inner
// ends moved by c = -m/(m-1) J u'' h^2 / 12 (times `balance`) cancel its mean over the
// increment; the increment's own end stays on the path to tol. u'' and the first iterate of
// every piece come from the cubic through the last increment ends (clean points on the path),
// so each inner piece costs one solve and the last one usually two.
Increment balanced(MixedNewton& driver, const Plan& plan, const PathHistory& history,
                   const Vector6d& sigma, const VectorXd& state, const Vector6d& deps_known,
                   const IncrementPath& path) {
  const MatrixS J = *driver.jacobian();
  const double path_tol = *path.path_tol;
  const double t0 = history.last_end();
  const VectorS Ju = J * history.curvature();
  const double stray = max_abs(Ju) / 8.0;  // of one chord over the whole increment
  const double pieces = std::ceil(std::sqrt(stray / (balanced_stray * path_tol)));
  const int m = pieces <= path.max_pieces ? std::max(2, static_cast<int>(pieces))
                                          : std::max(2, path.max_pieces);
  const double h = 1.0 / m;
  const double weight = -balance * (m / (m - 1.0));
  const VectorS c = weight * Ju * h * h / 12.0;
  VectorS dc;
  if (!small_solve(J, c, dc)) dc = VectorS::Zero(plan.n());
  VectorS done = VectorS::Zero(plan.n());
  Increment out;
  out.sigma = sigma;
  out.state = state;
  out.deps = Vector6d::Zero();
  for (int i = 1; i <= m; ++i) {
    VectorS target, guess;
    double piece_tol;
    if (i == m) {
      target = path.path1;
      guess = history.ahead(m, i) - done;
      piece_tol = path.tol;
    } else {
      target = path.path0 + (path.path1 - path.path0) * (i * h) + c;
      guess = history.ahead(m, i) + dc - done;
      piece_tol = std::max(path.tol, path_tol);
    }
    driver.set_piece(t0 + (i - 0.5) * h, h);
    Piece piece = driver.solve_piece(out.sigma, out.state, deps_known * h, plan, target,
                                     piece_tol, &guess);
    out.iterations += piece.iterations;
    done += plan.pick(piece.deps);
    out.deps += piece.deps;
    out.sigma = piece.sigma;
    out.state = std::move(piece.state);
  }
  out.size = h;
  return out;
}

}  // namespace

Increment take_increment(MixedNewton& driver, const Plan& plan, PathHistory& history,
                         const Vector6d& sigma, const VectorXd& state,
                         const Vector6d& deps_known, const IncrementPath& path) {
  std::optional<double> path_tol = path.path_tol;
  const std::optional<double>& max_turn = path.max_turn;
  if (plan.n() > 0 && path_tol && !max_turn && history.n_ends() >= 4 && driver.jacobian()) {
    return balanced(driver, plan, history, sigma, state, deps_known, path);
  }
  // No balanced pieces yet: chords that end on the path, whose error is of one sign.
  if (path_tol && history.n_ends() < 4) path_tol = 0.5 * *path_tol;
  const double t0 = path.t0;
  if (plan.n() == 0 || (!path_tol && !max_turn)) {
    VectorS guess;
    const bool guessed = plan.n() > 0 && history.predict(t0 + 0.5, 1.0, guess);
    driver.set_piece(t0 + 0.5, 1.0);
    Piece piece = driver.solve_piece(sigma, state, deps_known, plan, path.path1, path.tol,
                                     guessed ? &guess : nullptr);
    if (plan.n() > 0) history.add(t0 + 0.5, 1.0, plan.pick(piece.deps), nullptr);
    return Increment{piece.sigma, std::move(piece.state), piece.deps, piece.iterations, 1.0};
  }
  const double smallest = 1.0 / path.max_pieces;
  const auto piece_size = [smallest](double size, double tau) {
    const double h = std::min(std::max(size, smallest), 1.0 - tau);
    return 1.0 - tau - h < 0.25 * h ? 1.0 - tau : h;  // no sliver left at the end
  };
  const bool stray_measured = path_tol && *path_tol != 0.0;
  double size = path.size;
  double tau = 0.0;
  std::optional<VectorS> off;  // strain that would bring the start of the piece back onto the path
  Increment out;
  out.sigma = sigma;
  out.state = state;
  out.deps = Vector6d::Zero();
  int retakes = 0;
  while (tau < 1.0) {
    const double h = piece_size(size, tau);
    const double end = tau + h;
    const bool last = end >= 1.0;
    const double t_mid = t0 + tau + 0.5 * h;
    const VectorS target = last ? path.path1 : VectorS(path.path0 + (path.path1 - path.path0) * end);
    VectorS guess;
    const bool guessed = history.predict(t_mid, h, guess);
    // The piece before ended off the path by up to path_tol: aim back onto it.
    if (guessed && off) guess = guess - *off;
    VectorS first;
    if (!guessed) first = driver.tangent_guess(out.sigma, out.state, deps_known * h, plan, target);
    const double piece_tol = last ? path.tol : std::max(path.tol, path_tol.value_or(0.0));
    driver.set_piece(t_mid, h);
    Piece piece = driver.solve_piece(out.sigma, out.state, deps_known * h, plan, target,
                                     piece_tol, guessed ? &guess : nullptr);
    out.iterations += piece.iterations;
    // The unknown strains of a piece that had started and ended on the path: what the history
    // extrapolates. Off-path ends left in would be amplified by the extrapolation (a mode such
    // as eps_22 - eps_33 in a triaxial test would grow from piece to piece).
    VectorS u = plan.pick(piece.deps);
    std::optional<VectorS> off_end;
    if (!last && driver.jacobian()) {
      VectorS x;
      if (small_solve(*driver.jacobian(), plan.pick(piece.sigma) - target, x)) off_end = x;
    }
    if (off_end) u -= *off_end;
    if (off) u += *off;
    double ratio = 0.0;
    if (stray_measured && driver.jacobian()) {
      const MatrixS& J = *driver.jacobian();
      double stray;
      if (history.has_rate()) {
        const VectorS curvature =
            (u / h - history.last_rate()) / (0.5 * (h + history.last_h()));
        stray = largest_magnitude(J * curvature) * h * h / 8.0;
      } else {
        // Chord against the tangent at its start: u'' h^2 / 2.
        stray = largest_magnitude(J * (u - first)) / 4.0;
      }
      ratio = stray / *path_tol;
    }
    if (max_turn && history.has_rate() && history.last() != nullptr) {
      const double turn = (unit(piece.deps) - unit(*history.last())).norm();
      const double relative = turn / *max_turn;
      ratio = std::max(ratio, relative * relative);
    }
    if (ratio > 4.0 && h > smallest * (1.0 + 1e-9)) {
      const double smaller = std::max(smallest, h * std::max(0.1, 0.9 / std::sqrt(ratio)));
      // Only when the piece really shrinks: the sliver rule may give h back.
      if (piece_size(smaller, tau) < h && retakes < 2 * path.max_pieces) {
        ++retakes;
        size = smaller;
        continue;  // taken again, smaller; the next trial sets the model's state
      }
    }
    history.add(t_mid, h, u, &piece.deps);
    off = off_end;
    out.sigma = piece.sigma;
    out.state = std::move(piece.state);
    out.deps += piece.deps;
    tau = end;
    const double grow = ratio <= 0.2025 ? 2.0 : 0.9 / std::sqrt(ratio);
    size = std::min(1.0, std::max(h, last ? size : h) * grow);
  }
  out.size = size;
  return out;
}

}  // namespace soilstep
