#pragma once

#include <array>
#include <optional>
#include <string>

#include "element_tests/driver_options.hpp"
#include "element_tests/model_failure.hpp"
#include "element_tests/small_solve.hpp"
#include "element_tests/step_plan.hpp"
#include "element_tests/trial_model.hpp"

namespace soilstep {

/// A piece of an increment did not converge. `final`: splitting it cannot help.
struct NotConverged {
  int iterations;
  std::optional<double> residual;  ///< none where the first trial failed
  std::string reason;
  bool final = false;
};

/// A converged piece: the stress and state at its end (the model holds them too), its strain
/// increment and the Newton iterations it took.
struct Piece {
  Vector6d sigma;
  VectorXd state;
  Vector6d deps;
  int iterations = 0;
};

/// Newton iteration on the strains of the stress-controlled components of a piece, each
/// residual one solve of the model from the piece's start. Keeps the Jacobian of the
/// stress-controlled stresses with respect to their strains from one piece to the next of a
/// step: on a smooth path it is nearly right.
class MixedNewton {
 public:
  MixedNewton(TrialModel& model, const DriverOptions& options, const FailureReader& reader);

  /// A new step: nothing kept from the one before.
  void start_step();
  /// Pseudo-time (in increments) and size of the piece about to be solved, along which the kept
  /// Jacobian is moved.
  void set_piece(double t, double h) { piece_ = std::array<double, 2>{t, h}; }

  /// One piece: from (sigma0, state0) with the known strains deps_known, the stress-controlled
  /// components to `target` within `tol`; `guess` (may be null) is the first iterate of the
  /// unknown strains. The engine's adaptive substepping makes the stress a piecewise smooth
  /// function of the strain increment, with small jumps where the number of substeps
  /// changes; where a target falls in such a jump no strain meets it, and a piece may reach
  /// where the model cannot go. So a piece that fails is retried as two halves, up to
  /// max_splits times. Throws NotConverged where that fails too.
  Piece solve_piece(const Vector6d& sigma0, const VectorXd& state0, const Vector6d& deps_known,
                    const Plan& plan, const VectorS& target, double tol, const VectorS* guess,
                    int depth = 0);

  /// Unknown strains that meet the target with the continuum tangent at the start.
  VectorS tangent_guess(const Vector6d& sigma0, const VectorXd& state0,
                        const Vector6d& deps_known, const Plan& plan, const VectorS& target);

  /// The kept Jacobian, if any.
  const std::optional<MatrixS>& jacobian() const { return J_; }

  /// Calls of solve in the current increment; the caller resets it.
  int solves = 0;
  /// Of the stress reached: a tolerance for tests that start from zero stress.
  double floor_rtol;

 private:
  struct Taught {
    double t, h;
    MatrixS J;
  };

  Piece newton(const Vector6d& sigma0, const VectorXd& state0, const Vector6d& deps_known,
               const Plan& plan, const VectorS& target, double tol, const VectorS* guess);
  void trial(const Vector6d& sigma0, const VectorXd& state0, const Vector6d& deps,
             Vector6d& sigma, VectorXd& state);
  /// d(sigma_S)/d(deps_S) of the whole piece by forward differences of solve.
  MatrixS fd_tangent(const Vector6d& sigma0, const VectorXd& state0, const Vector6d& deps,
                     const Vector6d& sigma, const Plan& plan);
  /// The Jacobian was set afresh (continuum tangent or differences): no trend spans that.
  void anchored();
  /// The kept Jacobian moved on to the piece being solved along the trend of the last two
  /// pieces that taught it.
  MatrixS drifted(const MatrixS& J) const;

  TrialModel& model_;
  const DriverOptions& options_;
  const FailureReader& reader_;
  int budget_;  // solves per increment
  std::optional<MatrixS> J_;
  std::optional<VectorS> J_step_;  // the kept Jacobian's last Newton step
  int J_age_ = 0;                  // pieces solved with it since its directions were set afresh
  // The last two pieces that taught it by Broyden's update since then.
  std::array<Taught, 2> track_;
  int n_track_ = 0;
  // Pseudo-time and size of the piece being solved; none for the halves of a split piece.
  std::optional<std::array<double, 2>> piece_;
};

}  // namespace soilstep
