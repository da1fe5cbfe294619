#include <pybind11/eigen.h>

#include <stdexcept>

#include "compiled/declarations.hpp"
#include "elastoplastic/elastoplastic.hpp"
#include "element_tests/declarations.hpp"
#include "model/voigt.hpp"
#include "element_tests/small_solve.hpp"

namespace py = pybind11;

namespace soilstep {

void declare_small_systems(py::module_& m) {
  m.def(
      "small_solve",
      [](const Eigen::MatrixXd& J, const Eigen::VectorXd& r) -> py::object {
        const Eigen::Index n = r.size();
        if (n < 1 || n > 6 || J.rows() != n || J.cols() != n) {
          throw std::invalid_argument("small_solve takes an n by n matrix and n values, n 1 to 6");
        }
        VectorS x;
        if (!small_solve(MatrixS(J), VectorS(r), x)) return py::none();
        return py::cast(Eigen::VectorXd(x));
      },
      py::arg("J"), py::arg("r"),
      "x with J x = r for 1 to 6 unknowns; None where J is (nearly) singular.");
  m.def(
      "max_abs", [](const Eigen::VectorXd& v) { return max_abs(v); }, py::arg("v"),
      "Largest |entry|; inf or NaN where an entry is, whatever the others.");
  // Through the engine's own entry, so that a model written in C++ that does not bind its
  // yield function is checked as a Python or compiled one is.
  m.def(
      "yield_value",
      [](py::handle self, const Vector6d& sigma, const VectorXd& state) {
        Elastoplastic& model = self.cast<Elastoplastic&>();
        model.solve_flag.check_write("compute_f");
        try {
          return model.compute_f(to_tensor(sigma), state);
        } catch (const CompiledOperationError& error) {
          raise_explained(self, error);
        }
      },
      py::arg("model"), py::arg("sigma"), py::arg("state"),
      "The model's yield function at the stress (Voigt order) and state.");
}

}  // namespace soilstep
