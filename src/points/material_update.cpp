#include "points/material_update.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "elastoplastic/elastoplastic.hpp"
#include "model/log.hpp"

namespace soilstep {

namespace {

// Points are handed out in small chunks so that the threads stay busy when some points take
// many more substeps than others.
constexpr Eigen::Index chunk = 16;

// A worker on cache lines of its own: the engine writes its working values on every point, and
// a line shared with the neighbouring worker would bounce between the cores.
struct alignas(128) Worker {
  template <class... Args>
  explicit Worker(Args&&... args) : model(std::forward<Args>(args)...) {}
  CompiledModel model;
  VectorXd state;  ///< a point's start state, kept so that it is not allocated per point
  TakenSizes taken;
};

const char* const component_names[6] = {"11", "22", "33", "12", "13", "23"};

// The tangent's first column among `formed` that is not finite; -1 where there is none.
int non_finite_column(const Matrix6d& tangent, StrainComponents formed) {
  for (int c = 0; c < 6; ++c) {
    if ((formed & (1u << c)) && !tangent.col(c).allFinite()) return c;
  }
  return -1;
}

// A row that is not finite is of no use to a finite-element code, and one marked as integrated
// would be taken as right: the point fails instead, naming what was not finite. Only the
// tangent's formed columns count: the others are NaN on purpose.
void check_finite(const Vector6d& sigma, const VectorXd& state, const Matrix6d* tangent,
                  TangentKind kind, StrainComponents components) {
  const StrainComponents formed =
      kind == TangentKind::consistent ? components : all_strain_components;
  const int column = tangent != nullptr ? non_finite_column(*tangent, formed) : -1;
  if (sigma.allFinite() && state.allFinite() && column < 0) return;
  std::ostringstream message;
  if (!sigma.allFinite()) {
    message << "The stress at the end of the increment is not finite (" << sigma.transpose()
            << ").";
  } else if (!state.allFinite()) {
    message << "The state variables at the end of the increment are not finite ("
            << state.transpose() << ").";
  } else {
    const char* from = kind == TangentKind::elastic     ? "compute_D_e"
                       : kind == TangentKind::continuum ? "compute_D_e or compute_derivatives"
                                                        : "compute_D_e, compute_derivatives or "
                                                          "compute_derivatives_jacobian";
    message << "The " << tangent_name(kind) << " tangent is not finite: its column of strain "
            << component_names[column] << " holds " << tangent->col(column).transpose()
            << " (the model's " << from << " gives values that are not finite at this point).";
  }
  throw std::range_error(message.str());
}

// update_point for a compiled model: the same steps, with the state handed over through a
// vector the worker keeps and read where the model holds it.
void update_compiled_point(CompiledModel& model, VectorXd& state, Eigen::Index i,
                           const PointInputs& inputs, const TangentKind* kind, PointsUpdate& out,
                           StrainComponents components) {
  model.set_sigma_prime_tilde(inputs.sigma_prime_tilde.row(i).transpose());
  state = inputs.state.row(i).transpose();
  model.set_state_variables_from(state);
  model.set_Delta_epsilon_tilde(inputs.Delta_epsilon_tilde.row(i).transpose());
  hold_point_sizes(model, i, inputs);
  Matrix6d tangent;
  if (kind != nullptr) {
    tangent = model.solve_with_tangent(*kind, components);
  } else {
    model.solve();
  }
  const Vector6d sigma = model.get_sigma_prime_tilde();
  check_finite(sigma, model.stored_state(), kind != nullptr ? &tangent : nullptr,
               kind != nullptr ? *kind : TangentKind::elastic, components);
  // Written only once the point has succeeded, so that a failed point keeps its start values.
  out.sigma_prime_tilde.row(i) = sigma.transpose();
  out.state.row(i) = model.stored_state().transpose();
  if (kind != nullptr) {
    for (int r = 0; r < 6; ++r) {
      for (int c = 0; c < 6; ++c) out.tangent(i, 6 * r + c) = tangent(r, c);
    }
  }
}

}  // namespace

// Must run before any point is updated: it sizes the per-point arrays and copies the inputs into
// the results, which is how a failed point comes to hold its start values.
void PointsUpdate::start(const PointInputs& inputs, bool with_tangent) {
  const Eigen::Index N = inputs.sigma_prime_tilde.rows();
  sigma_prime_tilde = inputs.sigma_prime_tilde;
  state = inputs.state;
  // Zero rows mean that no tangent was requested; fail relies on this before it writes a row.
  tangent.resize(with_tangent ? N : 0, 36);
  failed.assign(static_cast<size_t>(N), 0);
  messages.assign(static_cast<size_t>(N), std::string());
  error_types.assign(static_cast<size_t>(N), std::string());
  raised.clear();
}

void PointsUpdate::fail(Eigen::Index i, const char* type, const std::string& message) {
  const auto k = static_cast<size_t>(i);
  failed[k] = 1;
  messages[k] = message;
  error_types[k] = type;
  // Not-a-number entries keep a failed point's tangent from passing for a usable one.
  if (tangent.rows() > 0) tangent.row(i).setConstant(std::numeric_limits<double>::quiet_NaN());
}

// Gathers what update_points needs to build and set up a worker, so that the threads solve on
// those workers and not on the model given here.
PointsModel::PointsModel(const CompiledModel& model)
    : operations(model.get_operations()),
      params(model.get_params()),
      state(model.stored_state()),
      scales(model.state_variable_scales()),
      settings(model.settings),
      name(model.get_name()) {}

// Call only from inside a catch block: the bare throw needs a current exception to sort by type,
// and without one the program terminates. The specific handlers must stay ahead of std::exception,
// which would otherwise catch them first and turn a ValueError into a RuntimeError.
void PointsUpdate::fail_with_current_exception(Eigen::Index i,
                                               std::shared_ptr<CompiledOperationError>* raised) {
  try {
    throw;
  } catch (const CompiledOperationError& error) {
    // Keeps the full error object beside the text, for callers that need more than the message.
    if (raised != nullptr) *raised = std::make_shared<CompiledOperationError>(error);
    fail(i, "RuntimeError", error.what());
  } catch (const std::invalid_argument& error) {
    fail(i, "ValueError", error.what());
  } catch (const std::range_error& error) {
    fail(i, "ValueError", error.what());
  } catch (const std::domain_error& error) {
    fail(i, "ValueError", error.what());
  } catch (const std::exception& error) {
    fail(i, "RuntimeError", error.what());
  }
}

void TakenSizes::add(Eigen::Index i, const Elastic& model) {
  const auto* plastic = dynamic_cast<const Elastoplastic*>(&model);
  if (plastic == nullptr) return;
  const std::vector<double>& taken = plastic->substep_sizes_taken();
  if (plastic->substep_sizes_renewed()) ++renewed;
  if (taken.empty()) return;
  spans.push_back({i, static_cast<Eigen::Index>(sizes.size()),
                   static_cast<Eigen::Index>(taken.size())});
  sizes.insert(sizes.end(), taken.begin(), taken.end());
}

void PointsUpdate::gather(const std::vector<const TakenSizes*>& taken) {
  const size_t N = failed.size();
  substep_offsets.assign(N + 1, 0);
  substeps_renewed = 0;
  for (const TakenSizes* t : taken) {
    substeps_renewed += t->renewed;
    for (const auto& span : t->spans) {
      if (!failed[static_cast<size_t>(span[0])]) {
        substep_offsets[static_cast<size_t>(span[0]) + 1] = span[2];
      }
    }
  }
  for (size_t i = 0; i < N; ++i) substep_offsets[i + 1] += substep_offsets[i];
  substep_sizes.resize(static_cast<size_t>(substep_offsets[N]));
  for (const TakenSizes* t : taken) {
    for (const auto& span : t->spans) {
      const auto i = static_cast<size_t>(span[0]);
      if (failed[i]) continue;
      std::copy_n(t->sizes.begin() + span[1], span[2],
                  substep_sizes.begin() + substep_offsets[i]);
    }
  }
}

void hold_point_sizes(Elastic& model, Eigen::Index i, const PointInputs& inputs) {
  if (!inputs.fixed_sizes) return;
  auto* plastic = dynamic_cast<Elastoplastic*>(&model);
  if (plastic == nullptr) return;
  if (inputs.held_offsets == nullptr) {
    plastic->hold_substep_sizes(nullptr, 0);
    return;
  }
  const std::int64_t start = inputs.held_offsets[i], end = inputs.held_offsets[i + 1];
  plastic->hold_substep_sizes(inputs.held_sizes + start, end - start);
}

void update_point(Elastic& model, Eigen::Index i, const PointInputs& inputs,
                  const TangentKind* kind, PointsUpdate& out, StrainComponents components) {
  model.set_sigma_prime_tilde(inputs.sigma_prime_tilde.row(i).transpose());
  model.set_state_variables(inputs.state.row(i).transpose());
  model.set_Delta_epsilon_tilde(inputs.Delta_epsilon_tilde.row(i).transpose());
  hold_point_sizes(model, i, inputs);
  Matrix6d tangent;
  if (kind != nullptr) {
    tangent = model.solve_with_tangent(*kind, components);
  } else {
    model.solve();
  }
  const VectorXd state = model.get_state_variables();
  if (state.size() != inputs.state.cols()) {
    throw std::invalid_argument("get_state_variables returned " + std::to_string(state.size()) +
                                " values after the increment; the points hold " +
                                std::to_string(inputs.state.cols()) + ".");
  }
  const Vector6d sigma = model.get_sigma_prime_tilde();
  check_finite(sigma, state, kind != nullptr ? &tangent : nullptr,
               kind != nullptr ? *kind : TangentKind::elastic, components);
  // Written only once the point has succeeded, so that a failed point keeps its start values.
  out.sigma_prime_tilde.row(i) = sigma.transpose();
  out.state.row(i) = state.transpose();
  if (kind != nullptr) {
    for (int r = 0; r < 6; ++r) {
      for (int c = 0; c < 6; ++c) out.tangent(i, 6 * r + c) = tangent(r, c);
    }
  }
}

PointsUpdate update_points(const PointsModel& model, const PointInputs& inputs,
                           const TangentKind* kind, int threads, StrainComponents components) {
  const Eigen::Index N = inputs.sigma_prime_tilde.rows();
  PointsUpdate out;
  out.start(inputs, kind != nullptr);
  std::vector<std::shared_ptr<CompiledOperationError>> raised(static_cast<size_t>(N));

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
  auto run = [&](Worker& worker) {
    for (;;) {
      const Eigen::Index start = next.fetch_add(chunk);
      if (start >= N) return;
      const Eigen::Index end = std::min(N, start + chunk);
      for (Eigen::Index i = start; i < end; ++i) {
        try {
          if (inputs.params != nullptr) {
            worker.model.set_params(inputs.params->row(i).transpose());
          }
          update_compiled_point(worker.model, worker.state, i, inputs, kind, out, components);
          worker.taken.add(i, worker.model);
        } catch (const std::exception&) {
          out.fail_with_current_exception(i, &raised[static_cast<size_t>(i)]);
        }
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < n_threads; ++t) {
    pool.emplace_back(run, std::ref(*workers[static_cast<size_t>(t)]));
  }
  run(*workers[0]);
  for (std::thread& thread : pool) thread.join();
  for (Eigen::Index i = 0; i < N; ++i) {
    if (raised[static_cast<size_t>(i)]) out.raised.emplace_back(i, raised[static_cast<size_t>(i)]);
  }
  std::vector<const TakenSizes*> taken;
  for (const auto& worker : workers) taken.push_back(&worker->taken);
  out.gather(taken);
  return out;
}

}  // namespace soilstep
