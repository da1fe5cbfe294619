/*
 * Exposes Derivatives to Python as a default-constructible class whose members are read and
 * assigned through getter and setter pairs. The pybind11/eigen.h header supplies the conversions
 * between Eigen and NumPy arrays that these properties rely on.
 */
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "types/derivatives.hpp"
#include "utilities/declarations.hpp"

namespace py = pybind11;

namespace soilstep {

void declare_derivatives(py::module_& m) {
  py::class_<Derivatives>(m, "Derivatives")
      .def(py::init<>())
      .def_property("df_dsigma_prime", &Derivatives::get_df_dsigma_prime,
                    &Derivatives::set_df_dsigma_prime)
      .def_property("dg_dsigma_prime", &Derivatives::get_dg_dsigma_prime,
                    &Derivatives::set_dg_dsigma_prime)
      .def_property("H_s", &Derivatives::get_H_s, &Derivatives::set_H_s)
      .def_property("B_s", &Derivatives::get_B_s, &Derivatives::set_B_s);
}

}  // namespace soilstep
