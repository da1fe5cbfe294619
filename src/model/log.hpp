#pragma once

#include <Eigen/Core>
#include <sstream>
#include <string>
#include <type_traits>

namespace soilstep::log {

/// Severities in increasing verbosity; a record is written when its severity is at most the
/// logger's maximum.
enum Severity : int { none = 0, fatal = 1, error = 2, warning = 3, info = 4, debug = 5, verbose = 6 };

/// The logger's maximum severity; none while no logger exists, so a log statement costs one
/// comparison against this value and nothing else when it is not admitted.
extern int max_severity;

/// Creates the process-wide logger on the first call (exact names "verbose" ... "none"; an
/// unrecognised name falls back to error with a warning); later calls only set the maximum
/// severity from the name's first letter.
void initialise(const std::string& name);

/// True once the logger exists.
bool exists();

/// One record being built; it is written when the statement ends.
class Record {
 public:
  Record(Severity severity, const char* function, int line);
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  template <typename T>
  Record& operator<<(const T& value) {
    if constexpr (std::is_base_of_v<Eigen::DenseBase<T>, T>) {
      write_vector(value);
    } else {
      message_ << value;
    }
    return *this;
  }

 private:
  template <typename Derived>
  void write_vector(const Eigen::DenseBase<Derived>& v) {
    message_ << '[';
    for (Eigen::Index i = 0; i < v.size(); ++i) {
      if (i > 0) message_ << ", ";
      message_ << static_cast<double>(v.derived().coeff(i));
    }
    message_ << ']';
  }

  Severity severity_;
  const char* function_;
  int line_;
  std::ostringstream message_;
};

/// Formats a record as one line: local time with milliseconds, padded label, thread id,
/// [function@line] and message, ending in a line feed.
std::string format_line(long long seconds, int milliseconds, Severity severity, long thread_id,
                        const char* function, int line, const std::string& message);

}  // namespace soilstep::log

/// Log statement: the message after it is built only when the severity is admitted.
#define SOILSTEP_LOG_AT(severity, function)             \
  if ((severity) > ::soilstep::log::max_severity)       \
    ;                                                   \
  else                                                  \
    ::soilstep::log::Record((severity), function, __LINE__)

#define SOILSTEP_LOG(name, function) SOILSTEP_LOG_AT(::soilstep::log::name, function)

#define LOG_FATAL(function) SOILSTEP_LOG(fatal, function)
#define LOG_ERROR(function) SOILSTEP_LOG(error, function)
#define LOG_WARNING(function) SOILSTEP_LOG(warning, function)
#define LOG_INFO(function) SOILSTEP_LOG(info, function)
#define LOG_DEBUG(function) SOILSTEP_LOG(debug, function)
#define LOG_VERBOSE(function) SOILSTEP_LOG(verbose, function)
