/*
 * Rethrows the exception to sort it by type; the handlers for std::out_of_range,
 * std::overflow_error and std::bad_alloc must stay ahead of the one for std::exception, their
 * base, which would otherwise turn them into retries.
 */
#include "element_tests/model_failure.hpp"

#include <new>
#include <stdexcept>

namespace soilstep {

ModelFailure FailureReader::read(const std::exception_ptr& error) const {
  try {
    std::rethrow_exception(error);
  } catch (const std::out_of_range& e) {
    return {FailureKind::fatal, e.what()};
  } catch (const std::overflow_error& e) {
    return {FailureKind::fatal, e.what()};
  } catch (const std::bad_alloc& e) {
    return {FailureKind::fatal, e.what()};
  } catch (const std::exception& e) {
    return {FailureKind::retry, e.what()};
  } catch (...) {
    return {FailureKind::fatal, "unknown error"};
  }
}

}  // namespace soilstep
