#pragma once

#include <exception>
#include <string>

namespace soilstep {

/// What an exception from the model's solve means to the driver.
enum class FailureKind {
  retry,      ///< the model cannot go where the iterate took it: a shorter piece may work
  fatal,      ///< the increment fails and the run ends with a report
  propagate,  ///< not the model's failure (an interrupt): passed on unchanged
};

struct ModelFailure {
  FailureKind kind;
  std::string message;
};

/// Reads an exception from the model. The engine and the ready models report values they
/// cannot work with as std::invalid_argument, std::range_error or std::domain_error and
/// broken invariants as std::runtime_error: those are worth a shorter piece; anything else
/// ends the run. A binding that calls into an interpreter reads its exceptions its own way.
class FailureReader {
 public:
  virtual ~FailureReader() = default;
  /// Must be called with the exception being handled (inside a catch block).
  virtual ModelFailure read(const std::exception_ptr& error) const;
};

}  // namespace soilstep
