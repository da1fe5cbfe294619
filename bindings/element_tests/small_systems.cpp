#include <pybind11/eigen.h>

#include <stdexcept>

#include "element_tests/declarations.hpp"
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
}

}  // namespace soilstep
