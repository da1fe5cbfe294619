#pragma once

#include <exception>

#include <pybind11/pybind11.h>

#include "element_tests/model_failure.hpp"

namespace soilstep {

void declare_element_test_run(pybind11::module_& m);
void declare_small_systems(pybind11::module_& m);

/// The Python exception an exception from a model's solve is, or becomes when it reaches
/// Python: a Python method's own, the one a compiled function raises when run in the
/// interpreter, or the translation of a C++ exception.
pybind11::object python_exception(const std::exception_ptr& error, pybind11::handle model);

/// Reads a model's exceptions as the Python layer sees them: ValueError and RuntimeError (and
/// their subclasses) are worth a shorter piece, other exceptions end the run with a report,
/// and what is not an Exception (KeyboardInterrupt, SystemExit) passes on unchanged. Takes the
/// interpreter where the run left it.
class PythonFailureReader : public FailureReader {
 public:
  explicit PythonFailureReader(pybind11::handle model) : model_(model) {}
  ModelFailure read(const std::exception_ptr& error) const override;

 private:
  pybind11::handle model_;
};

}  // namespace soilstep
