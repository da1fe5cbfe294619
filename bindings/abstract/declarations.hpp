/*
 * Declares the binding functions, called base class first: Model, Elastic, Elastoplastic.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace soilstep {

void declare_model(pybind11::module_& m);
void declare_elastic(pybind11::module_& m);
void declare_elastoplastic(pybind11::module_& m);

}  // namespace soilstep
