/*
 * Integrates one strain increment at many independent points in parallel. solve_points builds one
 * model per thread from the PointsModel snapshot, then the threads draw chunks of rows from an
 * atomic counter and call integrate on each row. A failure is recorded for its own point and the
 * rest carry on. The tables and per-point vectors are shared without a lock, which works because
 * they are sized before the threads start and each row is written by one thread only.
 */
#include "compiled/many_points.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "model/log.hpp"

namespace soilstep {

namespace {

// Points are handed out in small chunks so that the threads stay busy when some points take
// many more substeps than others.
constexpr Eigen::Index chunk = 16;

// A worker on cache lines of its own: the engine writes its working values on every point, and
// a line shared with the neighbouring worker would bounce between the cores.
struct alignas(128) Worker {
  // Forwards the arguments so that the model is constructed in place within the aligned storage.
  template <class... Args>
  explicit Worker(Args&&... args) : model(std::forward<Args>(args)...) {}
  CompiledModel model;
};

void integrate(CompiledModel& worker, const PointTable& sigma, const PointTable& state,
               const PointTable& Delta_epsilon_tilde, const PointTable& params, Eigen::Index i,
               PointsOutcome& out, std::shared_ptr<CompiledOperationError>& raised) {
  const auto k = static_cast<size_t>(i);
  // Everything derived from std::exception is caught here, because an exception escaping a
  // std::thread function ends the process. The handler order matters: CompiledOperationError and
  // range_error are both runtime_errors, so the std::exception handler must stay last or it would
  // take them all.
  try {
    // A table without rows means common parameters, and the worker keeps those it was built with.
    // Otherwise parameters, stress, state and strain are all set again for each point, replacing
    // what the previous one left.
    if (params.rows() > 0) worker.set_params(params.row(i).transpose());
    worker.set_sigma_prime_tilde(sigma.row(i).transpose());
    worker.set_state_variables(state.row(i).transpose());
    worker.set_Delta_epsilon_tilde(Delta_epsilon_tilde.row(i).transpose());
    worker.solve();
    // Written only after solve has returned, so a failed point keeps the input row that
    // solve_points placed in the output.
    out.sigma_prime_tilde.row(i) = worker.get_sigma_prime_tilde().transpose();
    out.state.row(i) = worker.stored_state().transpose();
    return;
  } catch (const CompiledOperationError& error) {
    raised = std::make_shared<CompiledOperationError>(error);
    out.messages[k] = error.what();
    out.error_types[k] = "RuntimeError";
  } catch (const std::invalid_argument& error) {
    out.messages[k] = error.what();
    out.error_types[k] = "ValueError";
  } catch (const std::range_error& error) {
    out.messages[k] = error.what();
    out.error_types[k] = "ValueError";
  } catch (const std::domain_error& error) {
    out.messages[k] = error.what();
    out.error_types[k] = "ValueError";
  } catch (const std::exception& error) {
    out.messages[k] = error.what();
    out.error_types[k] = "RuntimeError";
  }
  out.failed[k] = 1;
}

}  // namespace

PointsModel::PointsModel(const CompiledModel& model)
    : operations(model.get_operations()),
      params(model.get_params()),
      state(model.stored_state()),
      scales(model.state_variable_scales()),
      settings(model.settings),
      name(model.get_name()) {}

PointsOutcome solve_points(const PointsModel& model, const PointTable& sigma_prime_tilde,
                           const PointTable& state, const PointTable& Delta_epsilon_tilde,
                           const PointTable& params, int threads) {
  const Eigen::Index N = sigma_prime_tilde.rows();
  PointsOutcome out;
  out.sigma_prime_tilde = sigma_prime_tilde;
  out.state = state;
  // Threads write neighbouring entries at the same time, which the int elements allow; a
  // std::vector<bool> would pack them into shared words.
  out.failed.assign(static_cast<size_t>(N), 0);
  out.messages.assign(static_cast<size_t>(N), std::string());
  out.error_types.assign(static_cast<size_t>(N), std::string());
  std::vector<std::shared_ptr<CompiledOperationError>> raised(static_cast<size_t>(N));

  // Rounds up: 40 points give (40 + 15) / 16 = 3 chunks, so 8 requested threads are cut to 3. No
  // points, or a thread count of zero or less, still gives one worker.
  const Eigen::Index chunks = (N + chunk - 1) / chunk;
  const int n_threads =
      static_cast<int>(std::max<Eigen::Index>(1, std::min<Eigen::Index>(threads, chunks)));
  // The workers are built here, on the calling thread: constructing a model resets the log
  // severity, which is put back once they exist.
  const int severity = log::max_severity;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < n_threads; ++t) {
    workers.push_back(
        std::make_unique<Worker>(model.operations, model.params, model.state, model.name));
    workers.back()->model.settings = model.settings;
    workers.back()->model.set_state_variable_scales(model.scales);
  }
  log::max_severity = severity;

  std::atomic<Eigen::Index> next{0};
  auto run = [&](CompiledModel& worker) {
    for (;;) {
      // fetch_add hands each start to a single thread. Each thread leaves once its start reaches
      // N, and the last chunk is cut short at N.
      const Eigen::Index start = next.fetch_add(chunk);
      if (start >= N) return;
      const Eigen::Index end = std::min(N, start + chunk);
      for (Eigen::Index i = start; i < end; ++i) {
        integrate(worker, sigma_prime_tilde, state, Delta_epsilon_tilde, params, i, out,
                  raised[static_cast<size_t>(i)]);
      }
    }
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread itself runs worker 0, so a single worker creates no
  // thread at all.
  for (int t = 1; t < n_threads; ++t) {
    pool.emplace_back(run, std::ref(workers[static_cast<size_t>(t)]->model));
  }
  run(workers[0]->model);
  // The errors may be gathered only after every thread has finished; the loop below then lists
  // them in point order, whichever thread met them.
  for (std::thread& thread : pool) thread.join();
  for (Eigen::Index i = 0; i < N; ++i) {
    if (raised[static_cast<size_t>(i)]) out.raised.emplace_back(i, raised[static_cast<size_t>(i)]);
  }
  return out;
}

}  // namespace soilstep
