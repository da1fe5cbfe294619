#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "compiled/declarations.hpp"
#include "element_tests/declarations.hpp"
#include "element_tests/element_test_run.hpp"

namespace py = pybind11;

namespace soilstep {

namespace {

using Table = Eigen::Matrix<double, Eigen::Dynamic, 6, Eigen::RowMajor>;
using Flags = Eigen::Matrix<bool, Eigen::Dynamic, 6, Eigen::RowMajor>;

JacobianSource jacobian_source(const std::string& name) {
  if (name == "auto") return JacobianSource::automatic;
  if (name == "continuum") return JacobianSource::continuum;
  if (name == "fd") return JacobianSource::differences;
  throw std::invalid_argument("tangent must be 'auto', 'continuum' or 'fd', got '" + name + "'");
}

std::vector<PathStep> path_steps(const Flags& controlled, const Table& strain,
                                 const Table& target, const Eigen::VectorXi& n_increments) {
  const Eigen::Index N = controlled.rows();
  if (strain.rows() != N || target.rows() != N || n_increments.size() != N) {
    throw std::invalid_argument("the step tables must have one row per step");
  }
  std::vector<PathStep> steps(static_cast<size_t>(N));
  for (Eigen::Index k = 0; k < N; ++k) {
    PathStep& step = steps[static_cast<size_t>(k)];
    step.n_increments = n_increments(k);
    if (step.n_increments < 1) throw std::invalid_argument("n_increments must be positive");
    step.strain_increment = strain.row(k).transpose();
    step.stress_target = target.row(k).transpose();
    for (int i = 0; i < 6; ++i) step.stress_controlled[static_cast<size_t>(i)] = controlled(k, i);
  }
  return steps;
}

// Rows kept here and handed over at the end: the run calls no Python per increment.
class KeptRows : public RowObserver {
 public:
  KeptRows(Eigen::Index n_state, size_t expected) : n_state_(n_state) {
    steps_.reserve(expected);
    strain_.reserve(6 * expected);
    stress_.reserve(6 * expected);
  }

  bool converged(const TestRow& row) override {
    steps_.push_back(row.step);
    strain_.insert(strain_.end(), row.strain.data(), row.strain.data() + 6);
    stress_.insert(stress_.end(), row.sigma.data(), row.sigma.data() + 6);
    p_prime_.push_back(row.p_prime);
    q_.push_back(row.q);
    state_.insert(state_.end(), row.state.data(), row.state.data() + row.state.size());
    iterations_.push_back(row.iterations);
    solves_.push_back(row.solves);
    if (watch_signals_) check_signals();
    return false;
  }

  /// Looks for Ctrl-C from now on: called with the GIL held, before the run. Python handles
  /// signals on its main thread only, so a run on another thread never looks.
  void watch_signals() {
    const auto main = py::module_::import("threading").attr("main_thread")().attr("ident");
    watch_signals_ = main.cast<unsigned long>() == PyThread_get_thread_ident();
    last_check_ = std::chrono::steady_clock::now();
  }

  py::dict arrays() const {
    const auto R = static_cast<py::ssize_t>(steps_.size());
    py::dict out;
    out["step"] = py::array_t<int>(R, steps_.data());
    out["strain"] = py::array_t<double>({R, py::ssize_t{6}}, strain_.data());
    out["stress"] = py::array_t<double>({R, py::ssize_t{6}}, stress_.data());
    out["p_prime"] = py::array_t<double>(R, p_prime_.data());
    out["q"] = py::array_t<double>(R, q_.data());
    out["state"] = py::array_t<double>({R, static_cast<py::ssize_t>(n_state_)}, state_.data());
    out["iterations"] = py::array_t<int>(R, iterations_.data());
    out["solves"] = py::array_t<int>(R, solves_.data());
    return out;
  }

 private:
  // Ctrl-C reaches Python only between bytecodes, and this run executes none: it looks for
  // a signal itself after an increment, so that it stops within about one increment whatever
  // an increment costs. The clock is read after every increment (tens of nanoseconds, next to
  // microseconds or more for an increment); the GIL is taken only once a check interval has
  // passed, so that quick increments do not queue for it by the thousand, nor wait for it
  // while other Python threads run.
  void check_signals() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check_ < check_interval) return;
    last_check_ = now;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }

  static constexpr std::chrono::milliseconds check_interval{50};

  Eigen::Index n_state_;
  std::vector<int> steps_, iterations_, solves_;
  std::vector<double> strain_, stress_, p_prime_, q_, state_;
  bool watch_signals_ = false;
  std::chrono::steady_clock::time_point last_check_;
};

// Each row goes to a Python function at once (it appends it to the record, counts the model's
// Python calls, reports progress and asks the stop hook); true from it ends the run.
class RowsToPython : public RowObserver {
 public:
  explicit RowsToPython(py::function each) : each_(std::move(each)) {}

  bool converged(const TestRow& row) override {
    return py::cast<bool>(each_(row.step, row.strain, row.sigma, row.p_prime, row.q,
                                row.state, row.iterations, row.solves));
  }

 private:
  py::function each_;
};

py::object failure_record(const RunFailure& failure, py::handle model) {
  py::dict out;
  out["not_converged"] = failure.not_converged;
  out["step"] = failure.step;
  out["increment"] = failure.increment;
  out["n_increments"] = failure.n_increments;
  out["residual"] = failure.residual ? py::object(py::float_(*failure.residual)) : py::none();
  out["tolerance"] = failure.tolerance;
  out["reason"] = failure.reason;
  out["iterations"] = failure.iterations;
  out["message"] = failure.message;
  out["cause"] = failure.cause ? python_exception(failure.cause, model) : py::none();
  out["sigma"] = Vector6d(failure.sigma);
  out["target"] = Eigen::VectorXd(failure.target);
  out["stress_controlled"] = failure.stress_controlled;
  return std::move(out);
}

}  // namespace

void declare_element_test_run(py::module_& m) {
  m.def(
      "run_steps",
      [](py::handle model, const Flags& controlled, const Table& strain, const Table& target,
         const Eigen::VectorXi& n_increments, const Vector6d& sigma, const VectorXd& state,
         double rtol, double atol, int max_iterations, const std::string& tangent,
         std::optional<double> path_rtol, std::optional<double> max_turn,
         int max_subincrements, double max_strain_update, int max_splits,
         std::optional<py::function> each) {
        DriverOptions options;
        options.rtol = rtol;
        options.atol = atol;
        options.max_iterations = max_iterations;
        options.tangent = jacobian_source(tangent);
        options.path_rtol = path_rtol;
        options.max_turn = max_turn;
        options.max_subincrements = max_subincrements;
        options.max_strain_update = max_strain_update;
        options.max_splits = max_splits;
        const std::vector<PathStep> steps = path_steps(controlled, strain, target, n_increments);
        const bool plastic = py::isinstance<Elastoplastic>(model);
        Elastic& elastic = model.cast<Elastic&>();
        Elastoplastic* elastoplastic = plastic ? &model.cast<Elastoplastic&>() : nullptr;
        const PythonFailureReader reader(model);
        RunOutcome outcome;
        py::object rows = py::none();
        if (each) {
          TrialModel trial(elastic, elastoplastic, false);
          RowsToPython observer(*each);
          outcome = run_element_test(trial, steps, sigma, state, options, reader, observer);
        } else {
          size_t expected = 0;
          for (const PathStep& step : steps) expected += static_cast<size_t>(step.n_increments);
          KeptRows observer(state.size(), expected);
          if (py::isinstance<CompiledModel>(model)) {
            // A compiled model calls no Python: the run goes on without the interpreter, with
            // the model's solve flag held throughout so that no other thread touches the model
            // between two trials.
            const SolveFlag::Guard guard(elastic.solve_flag);
            observer.watch_signals();
            TrialModel trial(elastic, elastoplastic, true);
            py::gil_scoped_release release;
            outcome = run_element_test(trial, steps, sigma, state, options, reader, observer);
          } else {
            // A native model of the engine's own classes calls no Python either.
            observer.watch_signals();
            TrialModel trial(elastic, elastoplastic, false);
            outcome = run_element_test(trial, steps, sigma, state, options, reader, observer);
          }
          rows = observer.arrays();
        }
        py::object failure = py::none();
        if (outcome.failure) failure = failure_record(*outcome.failure, model);
        return py::make_tuple(rows, outcome.stopped, failure);
      },
      py::arg("model"), py::arg("controlled"), py::arg("strain"), py::arg("target"),
      py::arg("n_increments"), py::arg("sigma"), py::arg("state"), py::arg("rtol"),
      py::arg("atol"), py::arg("max_iterations"), py::arg("tangent"), py::arg("path_rtol"),
      py::arg("max_turn"), py::arg("max_subincrements"), py::arg("max_strain_update"),
      py::arg("max_splits"), py::arg("each") = py::none(),
      "Runs the model through the steps (one row of each table per step) from sigma and "
      "state. Returns (rows, stopped, failure): rows a dict of arrays unless `each` took every "
      "row as it came, failure None or a dict that describes the failed increment.");
}

}  // namespace soilstep
