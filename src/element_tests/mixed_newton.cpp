#include "element_tests/mixed_newton.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

namespace soilstep {

namespace {

// Relative to the stress, a change of the residual too small to update the Jacobian from.
constexpr double broyden_floor = 1e-12;
// Relative to the tolerance of the piece, a mismatch of the secant too small to learn from.
constexpr double mismatch_floor = 1e-2;
// Pieces a kept Jacobian serves before its untaught directions are set from D_ep again.
constexpr int reanchor = 8;

VectorS unit(const VectorS& v) {
  const double norm = std::sqrt(v.dot(v));
  return norm > 0.0 ? VectorS(v / norm) : v;
}

}  // namespace

MixedNewton::MixedNewton(TrialModel& model, const DriverOptions& options,
                         const FailureReader& reader)
    : floor_rtol(options.rtol),
      model_(model),
      options_(options),
      reader_(reader),
      budget_(16 * options.max_iterations) {}

void MixedNewton::start_step() {
  J_.reset();
  J_step_.reset();
  anchored();
}

void MixedNewton::anchored() {
  J_age_ = 0;
  n_track_ = 0;
}

MatrixS MixedNewton::drifted(const MatrixS& J) const {
  // Along a hardening path the Jacobian of a piece changes by a few per cent from one piece to
  // the next, which costs a Newton iteration at the increment's tolerance; the change is
  // steady, so a straight line takes most of it.
  if (n_track_ < 2 || !piece_) return J;
  const Taught& a = track_[0];
  const Taught& b = track_[1];
  const double t = (*piece_)[0], h = (*piece_)[1];
  // A Jacobian of a piece depends on its size: no trend across sizes.
  if (!(a.h == b.h && b.h == h && a.t < b.t && b.t < t)) return J;
  const double ahead = (t - b.t) / (b.t - a.t);
  // A line through two points is no guide far beyond them.
  if (!(ahead <= 2.0)) return J;
  return J + (b.J - a.J) * ahead;
}

void MixedNewton::trial(const Vector6d& sigma0, const VectorXd& state0, const Vector6d& deps,
                        Vector6d& sigma, VectorXd& state) {
  ++solves;
  model_.trial(sigma0, state0, deps, sigma, state);
}

MatrixS MixedNewton::fd_tangent(const Vector6d& sigma0, const VectorXd& state0,
                                const Vector6d& deps, const Vector6d& sigma, const Plan& plan) {
  anchored();  // every direction measured afresh
  const int n = plan.n();
  MatrixS J(n, n);
  const double h = 1e-7 * std::max(largest_magnitude(deps), 1e-6);
  const VectorS base = plan.pick(sigma);
  Vector6d s_h;
  VectorXd state_h;
  for (int j = 0; j < n; ++j) {
    Vector6d e = deps;
    e(plan.S(j)) += h;
    trial(sigma0, state0, e, s_h, state_h);
    J.col(j) = (plan.pick(s_h) - base) / h;
  }
  return J;
}

VectorS MixedNewton::tangent_guess(const Vector6d& sigma0, const VectorXd& state0,
                                   const Vector6d& deps_known, const Plan& plan,
                                   const VectorS& target) {
  const Matrix6d C = model_.continuum_tangent(sigma0, state0, deps_known);
  VectorS x;
  const VectorS rhs = target - plan.pick(sigma0) - plan.coupling(C, deps_known);
  if (!small_solve(plan.block(C), rhs, x)) return VectorS::Zero(plan.n());
  return x;
}

// First iterate: `guess` (extrapolated from the pieces before) or else the continuum tangent at
// the start, linearised about zero strain. The Jacobian is the one kept from the pieces
// before, improved by Broyden's rank-one update from every new residual (no extra solve); it is
// started from the continuum tangent D_ep, and replaced by forward differences of solve (one
// solve per unknown) only where the residual stops falling fast.
Piece MixedNewton::newton(const Vector6d& sigma0, const VectorXd& state0,
                          const Vector6d& deps_known, const Plan& plan, const VectorS& target,
                          double tol, const VectorS* guess) {
  Piece out;
  Vector6d deps = deps_known;
  if (plan.n() == 0) {
    trial(sigma0, state0, deps, out.sigma, out.state);
    out.deps = deps;
    out.iterations = 1;
    return out;
  }
  plan.place(deps, guess != nullptr ? *guess
                                    : tangent_guess(sigma0, state0, deps_known, plan, target));
  const JacobianSource source = options_.tangent;
  const bool use_fd = source == JacobianSource::differences;
  std::optional<MatrixS> J;
  std::optional<MatrixS> carried;
  if (source == JacobianSource::automatic) carried = J_;
  std::optional<double> previous, residual;
  VectorS previous_r, previous_u;
  std::optional<VectorS> step_taken;
  int stalls = 0;
  bool learned = false;
  Vector6d& sigma = out.sigma;
  VectorXd& state = out.state;
  for (int iteration = 1; iteration <= options_.max_iterations; ++iteration) {
    if (solves >= budget_) {
      // Halving multiplies the work; past this a hard increment fails rather than explore
      // every piece to the full iteration count.
      throw NotConverged{iteration, residual,
                         "gave up after " + std::to_string(solves) + " solves in this increment",
                         true};
    }
    try {
      trial(sigma0, state0, deps, sigma, state);
    } catch (...) {
      // An iterate too far along may take the model where it cannot go; a shorter piece may
      // not.
      const ModelFailure failure = reader_.read(std::current_exception());
      if (failure.kind != FailureKind::retry) throw;
      throw NotConverged{iteration, residual, "the model's solve failed: " + failure.message};
    }
    const VectorS r = plan.pick(sigma) - target;
    residual = max_abs(r);
    if (!std::isfinite(*residual)) {
      throw NotConverged{iteration, residual, "the stress is not finite"};
    }
    const double level = max_abs(sigma);
    // The stress level includes the answer: a test from zero stress still gets a scale.
    const double met = std::max(tol, floor_rtol * level);
    if (J && previous && source == JacobianSource::automatic) {
      const VectorS du = plan.pick(deps) - previous_u;
      const VectorS y = r - previous_r;
      const VectorS mismatch = y - *J * du;
      // A change of the residual near rounding (the last steps of a tight tolerance) says
      // nothing of the slope: learning from it fills J with noise. Nor does a mismatch of the
      // secant far below the tolerance, which cannot change whether an iterate meets it:
      // what it holds is rounding and the directions the steps did not resolve, and the
      // rank-one update would put that into J's cross terms (between eps_22 + eps_33 and
      // eps_22 - eps_33, say), whence the balanced pieces' offsets carry it into the path
      // and it grows from increment to increment.
      if (max_abs(y) > broyden_floor * level && max_abs(mismatch) > mismatch_floor * met) {
        *J = *J + mismatch * du.transpose() / du.dot(du);
        learned = true;
      }
    }
    if (*residual <= met) {
      if (J) {  // kept for the next piece, and for the stray estimate
        J_ = J;
        ++J_age_;
        if (step_taken) J_step_ = step_taken;
        if (learned && piece_) {
          if (n_track_ == 2) {
            track_[0] = track_[1];
            n_track_ = 1;
          }
          track_[static_cast<size_t>(n_track_++)] = Taught{(*piece_)[0], (*piece_)[1], *J};
        }
      }
      out.deps = deps;
      out.iterations = iteration;
      return out;
    }
    bool fd_now = use_fd;
    if (previous && *residual > 0.5 * *previous) {
      if (++stalls >= 3) throw NotConverged{iteration, residual, "the iteration stalled"};
      fd_now = source != JacobianSource::continuum;
    }
    if (fd_now) {
      J = fd_tangent(sigma0, state0, deps, sigma, plan);
    } else if (!J && carried) {
      // Broyden's updates taught the kept Jacobian only the directions the Newton steps took;
      // elsewhere (eps_22 - eps_33 in a triaxial test, say) it keeps what it started with,
      // which goes stale as the stiffness changes and, carried on, lets errors there grow.
      // So, every few pieces: the kept Jacobian along the last step's direction, the
      // continuum tangent elsewhere.
      if (!J_step_ || J_age_ < reanchor) {
        J = drifted(*carried);
      } else {
        const MatrixS C = plan.block(model_.continuum_tangent(sigma, state, deps));
        const VectorS d = unit(*J_step_);
        const auto blend = [&](const MatrixS& K) -> MatrixS {
          return C + ((K - C) * d) * d.transpose();
        };
        // The trend is kept along d, where the Jacobians taught it.
        std::array<Taught, 2> track = track_;
        for (int i = 0; i < n_track_; ++i) track[static_cast<size_t>(i)].J = blend(track_[static_cast<size_t>(i)].J);
        const int n_track = n_track_;
        anchored();
        track_ = track;
        n_track_ = n_track;
        J = drifted(blend(*carried));
      }
    } else if (!J || source == JacobianSource::continuum) {
      J = plan.block(model_.continuum_tangent(sigma, state, deps));
      anchored();
    }
    previous = residual;
    previous_r = r;
    previous_u = plan.pick(deps);
    VectorS du;
    bool solved = small_solve(*J, r, du);
    if (!solved && !fd_now && source != JacobianSource::continuum) {
      // An updated or continuum tangent may be singular where solve's is not.
      J = fd_tangent(sigma0, state0, deps, sigma, plan);
      solved = small_solve(*J, r, du);
    }
    if (!solved) {
      throw NotConverged{iteration, residual,
                         "the tangent of the stress-controlled components is singular", true};
    }
    const double largest = max_abs(du);
    if (largest > options_.max_strain_update) du *= options_.max_strain_update / largest;
    plan.place(deps, plan.pick(deps) - du);
    step_taken = du;
  }
  throw NotConverged{options_.max_iterations, residual,
                     "no convergence in " + std::to_string(options_.max_iterations) +
                         " iterations"};
}

Piece MixedNewton::solve_piece(const Vector6d& sigma0, const VectorXd& state0,
                               const Vector6d& deps_known, const Plan& plan,
                               const VectorS& target, double tol, const VectorS* guess,
                               int depth) {
  try {
    return newton(sigma0, state0, deps_known, plan, target, tol, guess);
  } catch (const NotConverged& error) {
    if (error.final || depth >= options_.max_splits) throw;
  }
  J_.reset();  // the Jacobian that led here is suspect
  piece_.reset();
  const VectorS half_target = 0.5 * (plan.pick(sigma0) + target);
  std::optional<VectorS> half_guess;
  if (guess != nullptr) half_guess = 0.5 * *guess;
  const Vector6d half_known = 0.5 * deps_known;
  Piece first = solve_piece(sigma0, state0, half_known, plan, half_target, tol,
                            half_guess ? &*half_guess : nullptr, depth + 1);
  const VectorS first_unknown = plan.pick(first.deps);
  Piece second =
      solve_piece(first.sigma, first.state, half_known, plan, target, tol, &first_unknown,
                  depth + 1);
  second.deps = first.deps + second.deps;
  second.iterations += first.iterations;
  return second;
}

}  // namespace soilstep
