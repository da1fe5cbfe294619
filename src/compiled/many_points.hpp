#pragma once

#include <memory>
#include <string>
#include <vector>

#include "compiled/compiled_model.hpp"

namespace soilstep {

/// Row-major tables of many material points, one point a row.
using PointTable = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

/// What integrating one increment at many points gives: the new stresses and states (a failed
/// point keeps its own), and per point whether it failed and why.
struct PointsOutcome {
  PointTable sigma_prime_tilde;
  PointTable state;
  std::vector<int> failed;              ///< 1 for a point that could not be integrated
  std::vector<std::string> messages;    ///< empty for a point that was integrated
  std::vector<std::string> error_types; ///< "ValueError" or "RuntimeError"; empty when none
  /// Points whose compiled function raised: the inputs to run it again in Python.
  std::vector<std::pair<Eigen::Index, std::shared_ptr<CompiledOperationError>>> raised;
};

/// What the workers of solve_points are built from: a copy of a model's operations,
/// parameters, state variables, settings and scales, taken at once so that the threads never
/// read the model itself while its owner goes on with it.
struct PointsModel {
  explicit PointsModel(const CompiledModel& model);
  CompiledOperations operations;
  VectorXd params, state, scales;
  Settings settings;
  std::string name;
};

/// Integrates the strain increment of each row at its own stress and state with the
/// operations, parameters and settings of `model` (parameters per point when `params` has
/// rows), on `threads` threads, each with a model object of its own. A point's result is
/// what a solve of the model from that point's stress and state gives.
PointsOutcome solve_points(const PointsModel& model, const PointTable& sigma_prime_tilde,
                           const PointTable& state, const PointTable& Delta_epsilon_tilde,
                           const PointTable& params, int threads);

}  // namespace soilstep
