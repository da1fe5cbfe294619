#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <sstream>

#include "compiled/declarations.hpp"
#include "compiled/many_points.hpp"

namespace py = pybind11;

namespace soilstep {

namespace {

void check_table(const char* name, const PointTable& table, Eigen::Index rows,
                 Eigen::Index columns) {
  if (table.rows() == rows && table.cols() == columns) return;
  std::ostringstream message;
  message << name << " has shape (" << table.rows() << ", " << table.cols() << "); (" << rows
          << ", " << columns << ") is expected.";
  throw std::invalid_argument(message.str());
}

}  // namespace

void declare_many_points(py::module_& m) {
  m.def(
      "solve_points",
      [](py::handle self, const PointTable& sigma_prime_tilde, const PointTable& state,
         const PointTable& Delta_epsilon_tilde, const PointTable& params, int threads) {
        const CompiledModel& compiled = self.cast<const CompiledModel&>();
        // Copied with the GIL held, so that no other thread changes the model meanwhile.
        compiled.solve_flag.check_read("solve_points");
        const PointsModel model(compiled);
        const Eigen::Index N = sigma_prime_tilde.rows();
        check_table("sigma_prime_tilde", sigma_prime_tilde, N, 6);
        check_table("state", state, N, model.state.size());
        check_table("Delta_epsilon_tilde", Delta_epsilon_tilde, N, 6);
        if (params.rows() > 0) check_table("params", params, N, model.params.size());
        PointsOutcome outcome;
        {
          py::gil_scoped_release release;
          outcome = solve_points(model, sigma_prime_tilde, state, Delta_epsilon_tilde, params,
                                 threads);
        }
        py::list messages;
        for (Eigen::Index i = 0; i < N; ++i) {
          const auto k = static_cast<size_t>(i);
          if (outcome.failed[k]) {
            messages.append(outcome.error_types[k] + ": " + outcome.messages[k]);
          } else {
            messages.append(py::none());
          }
        }
        // A compiled function that raised is run again in Python for its own message.
        for (const auto& [i, error] : outcome.raised) {
          py::object exception = explain(self, *error);
          messages[static_cast<size_t>(i)] =
              py::str(py::type::of(exception).attr("__name__")) + py::str(": ") +
              py::str(exception);
        }
        py::array_t<int> failed(static_cast<py::ssize_t>(N));
        std::copy(outcome.failed.begin(), outcome.failed.end(), failed.mutable_data());
        return py::make_tuple(std::move(outcome.sigma_prime_tilde), std::move(outcome.state),
                              failed, messages);
      },
      py::arg("model"), py::arg("sigma_prime_tilde"), py::arg("state"),
      py::arg("Delta_epsilon_tilde"), py::arg("params"), py::arg("threads"),
      "Integrates one strain increment at each of N points on several threads; params has N "
      "rows, or none to use the model's. Returns (sigma_prime_tilde, state, failed, messages).");
}

}  // namespace soilstep
