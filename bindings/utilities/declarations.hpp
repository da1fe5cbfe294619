/*
 * Declares the functions that register Settings and Derivatives on a Python module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace soilstep {

void declare_settings(pybind11::module_& m);
void declare_derivatives(pybind11::module_& m);

}  // namespace soilstep
