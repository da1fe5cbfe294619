#include <pybind11/eigen.h>

#include "compiled/declarations.hpp"

namespace py = pybind11;

namespace soilstep {

py::object explain(py::handle model, const CompiledOperationError& error) {
  py::object second = py::none();
  if (error.operation == CompiledOperation::D_e ||
      error.operation == CompiledOperation::D_e_jacobian) {
    second = py::cast(error.Delta_epsilon);
  }
  if (error.operation == CompiledOperation::elastic_increment ||
      error.operation == CompiledOperation::strain_increment) {
    second = py::cast(error.Delta_epsilon_tilde);
  }
  return model.attr("_explain")(operation_name(error.operation), error.sigma_prime, second,
                                error.state, error.params);
}

py::list point_messages(py::handle model, const PointsUpdate& update) {
  py::list messages;
  const auto N = update.failed.size();
  for (size_t k = 0; k < N; ++k) {
    if (update.failed[k]) {
      messages.append(update.error_types[k] + ": " + update.messages[k]);
    } else {
      messages.append(py::none());
    }
  }
  // A compiled function that raised is run again in Python for its own message.
  for (const auto& [i, error] : update.raised) {
    py::object exception = explain(model, *error);
    messages[static_cast<size_t>(i)] =
        py::str(py::type::of(exception).attr("__name__")) + py::str(": ") + py::str(exception);
  }
  return messages;
}

void raise_explained(py::handle model, const CompiledOperationError& error) {
  py::object exception = explain(model, error);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

}  // namespace soilstep
