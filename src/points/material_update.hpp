#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compiled/compiled_model.hpp"
#include "tangent/tangent_kind.hpp"

namespace soilstep {

/// Row-major tables of material points, one point a row.
using PointRows = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

/// The start of an increment at N points and the strain increment of each.
struct PointInputs {
  const PointRows& sigma_prime_tilde;    ///< (N, 6)
  const PointRows& state;                ///< (N, n)
  const PointRows& Delta_epsilon_tilde;  ///< (N, 6)
  /// (N, m) parameters of a compiled model's points, or none (the model's own).
  const PointRows* params = nullptr;
  /// Whether each point's tangent is that of its substep sizes held fixed
  /// (Elastoplastic::hold_substep_sizes), and the sizes to hold: point i's at
  /// held_sizes[held_offsets[i]] to held_sizes[held_offsets[i + 1]] (N + 1 offsets), or none
  /// (every point chooses its own).
  bool fixed_sizes = false;
  const std::int64_t* held_offsets = nullptr;
  const double* held_sizes = nullptr;
};

/// The substep sizes that points took, as one worker gathered them.
struct TakenSizes {
  std::vector<double> sizes;
  /// Per point that took any: its index, where its sizes start in `sizes`, how many.
  std::vector<std::array<Eigen::Index, 3>> spans;
  /// Points whose held sizes could not serve and were chosen afresh.
  Eigen::Index renewed = 0;
  /// Adds what the last solve of `model` took at point i.
  void add(Eigen::Index i, const Elastic& model);
};

/// What integrating the increments gives: the stress and state at the end (a failed point
/// keeps its start values), the tangent of each point as a row of 36 (row-major 6 by 6) when
/// one was asked for, and per point whether it failed and why.
struct PointsUpdate {
  PointRows sigma_prime_tilde;
  PointRows state;
  PointRows tangent;
  std::vector<int> failed;
  std::vector<std::string> messages;     ///< empty for a point that was integrated
  std::vector<std::string> error_types;  ///< "ValueError" or "RuntimeError"; empty when none
  /// Points whose compiled function raised: the inputs to run it again in Python.
  std::vector<std::pair<Eigen::Index, std::shared_ptr<CompiledOperationError>>> raised;
  /// The substep sizes each point took, as PointInputs holds them (N + 1 offsets), and at how
  /// many points held sizes could not serve and were chosen afresh.
  std::vector<std::int64_t> substep_offsets;
  std::vector<double> substep_sizes;
  Eigen::Index substeps_renewed = 0;

  /// Sized for the points, holding their start values.
  void start(const PointInputs& inputs, bool with_tangent);
  /// Records the failure of point i; its stress and state stay the start values.
  void fail(Eigen::Index i, const char* type, const std::string& message);
  /// Called in a catch block: records the exception being handled as point i's failure, with
  /// the Python exception type it stands for (a compiled function's inputs kept in `raised`).
  void fail_with_current_exception(Eigen::Index i,
                                   std::shared_ptr<CompiledOperationError>* raised = nullptr);
  /// Fills substep_offsets and substep_sizes from what the workers took, in point order.
  void gather(const std::vector<const TakenSizes*>& taken);
};

/// What the workers of update_points are built from: a copy of a compiled model's
/// operations, parameters, state variables, settings and scales, taken at once so that the
/// threads never read the model itself while its owner goes on with it.
struct PointsModel {
  explicit PointsModel(const CompiledModel& model);
  CompiledOperations operations;
  VectorXd params, state, scales;
  Settings settings;
  std::string name;
};

/// Integrates the increment of point i on `model` (which is left at that point's end state)
/// and writes the results into row i; exceptions of the model pass through. A stress, state or
/// formed tangent column that is not finite throws std::range_error and writes nothing.
void update_point(Elastic& model, Eigen::Index i, const PointInputs& inputs,
                  const TangentKind* kind, PointsUpdate& out,
                  StrainComponents components = all_strain_components);

/// Hands point i's held substep sizes (none where the inputs hold none) to the model's next
/// solve, where the inputs ask for fixed sizes.
void hold_point_sizes(Elastic& model, Eigen::Index i, const PointInputs& inputs);

/// Integrates every point with the operations, parameters and settings of `model` on
/// `threads` threads, each with a model object of its own; a point's result is what a solve of
/// the model from that point's stress and state gives. A point that cannot be integrated is
/// recorded in the update and the others go on. Runs without the interpreter.
PointsUpdate update_points(const PointsModel& model, const PointInputs& inputs,
                           const TangentKind* kind, int threads,
                           StrainComponents components = all_strain_components);

}  // namespace soilstep
