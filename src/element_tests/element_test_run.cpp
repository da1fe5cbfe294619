#include "element_tests/element_test_run.hpp"

#include <algorithm>
#include <utility>

#include "element_tests/increment_pieces.hpp"
#include "element_tests/mixed_newton.hpp"
#include "element_tests/path_history.hpp"

namespace soilstep {

namespace {

RunFailure failure_at(int k, int n, const PathStep& step, const Plan& plan, const Vector6d& sigma,
                      const VectorS& target, double tol) {
  RunFailure failure;
  failure.step = k;
  failure.increment = n;
  failure.n_increments = step.n_increments;
  failure.tolerance = tol;
  failure.sigma = sigma;
  failure.target = target;
  for (int j = 0; j < plan.n(); ++j) failure.stress_controlled.push_back(plan.S(j));
  return failure;
}

}  // namespace

RunOutcome run_element_test(TrialModel& model, const std::vector<PathStep>& steps,
                            const Vector6d& sigma_start_of_run, const VectorXd& state_start,
                            const DriverOptions& options, const FailureReader& reader,
                            RowObserver& observer) {
  RunOutcome outcome;
  MixedNewton driver(model, options, reader);
  Vector6d sigma = sigma_start_of_run;
  VectorXd state = state_start;
  Vector6d strain = Vector6d::Zero();
  int k = 0;
  for (const PathStep& step : steps) {
    ++k;
    const Plan plan(step);
    const Vector6d sigma_start = sigma;
    const int N = step.n_increments;
    Vector6d deps_known;
    for (int i = 0; i < 6; ++i) {
      deps_known(i) = step.stress_controlled[static_cast<size_t>(i)]
                          ? 0.0
                          : step.strain_increment(i) / N;
    }
    const VectorS start = plan.pick(sigma_start);
    const VectorS span = plan.pick(step.stress_target) - start;
    PathHistory history;
    driver.start_step();
    double size = 1.0 / 8;  // of the next piece, in increments
    for (int n = 1; n <= N; ++n) {
      const VectorS path0 = start + span * (static_cast<double>(n - 1) / N);
      const VectorS path1 =
          n == N ? plan.pick(step.stress_target) : VectorS(start + span * (static_cast<double>(n) / N));
      const double level = std::max(max_abs(sigma), plan.n() > 0 ? max_abs(path1) : 0.0);
      double tol = options.rtol * level + options.atol;
      driver.floor_rtol = options.rtol;
      if (n >= N - 1 && plan.n() > 0) {
        // A step's end is a value the user wrote (400 kPa, say) and where a comparison with a
        // measurement meets the end of the range: met closer, for about one more solve per
        // step. The increment before it too, so the last increment's strain (a slope at
        // failure, say) is not the difference of two ends met to different tolerances.
        tol = std::max(1e-3 * tol, 1e-14 * level);
        driver.floor_rtol = std::max(1e-3 * options.rtol, 1e-14);
      }
      driver.solves = 0;
      std::optional<double> path_tol;
      if (options.path_rtol) path_tol = *options.path_rtol * level;
      const IncrementPath where{path0,    path1, static_cast<double>(n - 1),        tol,
                                path_tol, options.max_turn, size, options.max_subincrements};
      Increment increment;
      try {
        increment = take_increment(driver, plan, history, sigma, state, deps_known, where);
      } catch (const NotConverged& error) {
        model.restore(sigma, state);
        RunFailure failure = failure_at(k, n, step, plan, sigma, path1, tol);
        failure.not_converged = true;
        failure.residual = error.residual;
        failure.reason = error.reason;
        failure.iterations = error.iterations;
        outcome.failure = std::move(failure);
        return outcome;
      } catch (...) {
        const std::exception_ptr cause = std::current_exception();
        const ModelFailure read = reader.read(cause);
        model.restore(sigma, state);
        if (read.kind == FailureKind::propagate) throw;
        RunFailure failure = failure_at(k, n, step, plan, sigma, path1, tol);
        failure.message = read.message;
        failure.cause = cause;
        outcome.failure = std::move(failure);
        return outcome;
      }
      size = increment.size;
      strain = strain + increment.deps;
      if (plan.n() > 0) history.end(n, plan.pick(increment.deps));
      sigma = increment.sigma;
      state = std::move(increment.state);
      const TestRow row{k, strain, sigma, model.p_prime(), model.q(), state,
                        increment.iterations, driver.solves};
      bool stop = false;
      try {
        stop = observer.converged(row);
      } catch (...) {
        // An interrupt, or a hook that raised: the model stays at this increment's end, the
        // last converged state, whatever the increment's last trial was.
        model.restore(sigma, state);
        throw;
      }
      if (stop) {
        outcome.stopped = true;
        return outcome;
      }
    }
  }
  return outcome;
}

}  // namespace soilstep
