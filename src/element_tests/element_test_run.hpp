#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "element_tests/driver_options.hpp"
#include "element_tests/model_failure.hpp"
#include "element_tests/step_plan.hpp"
#include "element_tests/trial_model.hpp"

namespace soilstep {

/// A converged increment as the record of the test keeps it.
struct TestRow {
  int step;  ///< 1-based
  const Vector6d& strain;
  const Vector6d& sigma;
  double p_prime, q;
  const VectorXd& state;
  int iterations, solves;
};

/// Told of every converged increment; may end the run there.
class RowObserver {
 public:
  virtual ~RowObserver() = default;
  /// Returns true to end the run after this increment (the model stays at its state).
  virtual bool converged(const TestRow& row) = 0;
};

/// Why an increment failed: its targets were not met (`residual` and `reason` say how), or the
/// model's solve failed (`message`, `cause`). The model is back at the last converged state.
struct RunFailure {
  bool not_converged = false;
  int step = 0, increment = 0, n_increments = 0;  ///< 1-based
  std::optional<double> residual;
  double tolerance = 0.0;
  std::string reason;
  int iterations = 0;
  std::string message;
  std::exception_ptr cause;
  Vector6d sigma = Vector6d::Zero();  ///< at the start of the increment
  VectorS target;                     ///< the increment's end on the path
  std::vector<int> stress_controlled;
};

struct RunOutcome {
  bool stopped = false;
  std::optional<RunFailure> failure;
};

/// Runs the model through the steps from (sigma, state), telling `observer` of every
/// converged increment.
///
/// Within each increment the strains of the stress-controlled components are found by Newton
/// iteration until every target is met to rtol times the stress level (the largest component
/// at the start or at the increment's target) plus atol; the last two increments of a step
/// closer still (a step's end is a value the user wrote, and where a comparison with a
/// measurement meets the end of the range). An exception from the model that reader marks as
/// propagating leaves through here after the model is put back; exceptions of the observer
/// leave unchanged, with the model at the increment the observer was told of.
RunOutcome run_element_test(TrialModel& model, const std::vector<PathStep>& steps,
                            const Vector6d& sigma, const VectorXd& state,
                            const DriverOptions& options, const FailureReader& reader,
                            RowObserver& observer);

}  // namespace soilstep
