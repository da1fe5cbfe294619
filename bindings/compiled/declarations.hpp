#pragma once

#include <pybind11/pybind11.h>

#include "compiled/compiled_model.hpp"
#include "points/material_update.hpp"

namespace soilstep {

void declare_compiled_model(pybind11::module_& m);
void declare_many_points(pybind11::module_& m);

/// The Python exception that the compiled function behind `error` raised, obtained by running
/// the function again in the interpreter through the model's `_explain` method.
pybind11::object explain(pybind11::handle model, const CompiledOperationError& error);

/// Per point None, or "ExceptionType: message" for a point that failed (a compiled function's
/// exception as the function raises it in Python).
pybind11::list point_messages(pybind11::handle model, const PointsUpdate& update);

/// Raises the exception that `explain` gives.
[[noreturn]] void raise_explained(pybind11::handle model, const CompiledOperationError& error);

}  // namespace soilstep
