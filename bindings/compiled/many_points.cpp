#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <sstream>

#include "compiled/declarations.hpp"

namespace py = pybind11;

namespace soilstep {

namespace {

void check_table(const char* name, const PointRows& table, Eigen::Index rows,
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
      [](py::handle self, const PointRows& sigma_prime_tilde, const PointRows& state,
         const PointRows& Delta_epsilon_tilde, const PointRows& params, int threads) {
        const CompiledModel& compiled = self.cast<const CompiledModel&>();
        // Copied with the GIL held, so that no other thread changes the model meanwhile.
        compiled.solve_flag.check_read("solve_points");
        const PointsModel model(compiled);
        const Eigen::Index N = sigma_prime_tilde.rows();
        check_table("sigma_prime_tilde", sigma_prime_tilde, N, 6);
        check_table("state", state, N, model.state.size());
        check_table("Delta_epsilon_tilde", Delta_epsilon_tilde, N, 6);
        if (params.rows() > 0) check_table("params", params, N, model.params.size());
        const PointInputs inputs{sigma_prime_tilde, state, Delta_epsilon_tilde,
                                 params.rows() > 0 ? &params : nullptr};
        PointsUpdate outcome;
        {
          py::gil_scoped_release release;
          outcome = update_points(model, inputs, nullptr, threads);
        }
        py::list messages = point_messages(self, outcome);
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
