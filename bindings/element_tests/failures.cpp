#include <new>
#include <stdexcept>
#include <string>

#include "compiled/declarations.hpp"
#include "element_tests/declarations.hpp"

namespace py = pybind11;

namespace soilstep {

namespace {

py::object fetched() {
  py::error_already_set error;
  return error.value();
}

py::object exception_of(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  return fetched();
}

}  // namespace

// The C++ exceptions as pybind11 translates them at the boundary.
py::object python_exception(const std::exception_ptr& error, py::handle model) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    return e.value();
  } catch (const CompiledOperationError& e) {
    return explain(model, e);
  } catch (py::builtin_exception& e) {
    e.set_error();
    return fetched();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return fetched();
  } catch (const std::domain_error& e) {
    return exception_of(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    return exception_of(PyExc_ValueError, e.what());
  } catch (const std::length_error& e) {
    return exception_of(PyExc_ValueError, e.what());
  } catch (const std::out_of_range& e) {
    return exception_of(PyExc_IndexError, e.what());
  } catch (const std::range_error& e) {
    return exception_of(PyExc_ValueError, e.what());
  } catch (const std::overflow_error& e) {
    return exception_of(PyExc_OverflowError, e.what());
  } catch (const std::exception& e) {
    return exception_of(PyExc_RuntimeError, e.what());
  } catch (...) {
    return exception_of(PyExc_RuntimeError, "unknown error");
  }
}

ModelFailure PythonFailureReader::read(const std::exception_ptr& error) const {
  py::gil_scoped_acquire gil;
  const py::object exception = python_exception(error, model_);
  const std::string message = py::str(exception);
  if (!PyErr_GivenExceptionMatches(exception.ptr(), PyExc_Exception)) {
    return {FailureKind::propagate, message};
  }
  const bool retry = PyErr_GivenExceptionMatches(exception.ptr(), PyExc_ValueError) ||
                     PyErr_GivenExceptionMatches(exception.ptr(), PyExc_RuntimeError);
  return {retry ? FailureKind::retry : FailureKind::fatal, message};
}

}  // namespace soilstep
