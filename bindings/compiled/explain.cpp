#include <pybind11/eigen.h>

#include "compiled/declarations.hpp"

namespace py = pybind11;

namespace soilstep {

py::object explain(py::handle model, const CompiledOperationError& error) {
  py::object second = py::none();
  if (error.operation == CompiledOperation::D_e) second = py::cast(error.Delta_epsilon);
  if (error.operation == CompiledOperation::elastic_increment) {
    second = py::cast(error.Delta_epsilon_tilde);
  }
  return model.attr("_explain")(operation_name(error.operation), error.sigma_prime, second,
                                error.state, error.params);
}

void raise_explained(py::handle model, const CompiledOperationError& error) {
  py::object exception = explain(model, error);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

}  // namespace soilstep
