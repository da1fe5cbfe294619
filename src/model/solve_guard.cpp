#include "model/solve_guard.hpp"

#include <stdexcept>
#include <string>

namespace soilstep {

namespace {

const char* const other_thread =
    " was called on a model that another thread is solving; calls on one model must not "
    "overlap (use one model object per thread).";

}  // namespace

SolveFlag::Guard::Guard(SolveFlag& flag) : flag_(flag) {
  if (flag_.take()) return;
  if (flag_.owned_here()) {
    if (flag_.held_ && !flag_.solving_) {
      flag_.solving_ = true;
      nested_ = true;
      return;
    }
    throw std::runtime_error(
        "solve was re-entered from one of the model's own methods while it was integrating an "
        "increment; a model's methods must not call solve on their own model.");
  }
  throw std::runtime_error(
      "solve was called on a model that another thread is already solving; calls on one model "
      "must not overlap (use one model object per thread).");
}

SolveFlag::Hold::Hold(SolveFlag& flag, const char* operation) : flag_(flag) {
  if (flag_.take()) {
    flag_.held_ = true;
    return;
  }
  if (flag_.owned_here()) {
    throw std::runtime_error(
        std::string(operation) +
        " was called from one of the model's own methods while it was integrating an "
        "increment; a model's methods must not change their own model.");
  }
  throw std::runtime_error(std::string(operation) + other_thread);
}

void SolveFlag::refuse(const char* operation, bool write) const {
  if (owned_here()) {
    if (!write || (held_ && !solving_)) return;
    throw std::runtime_error(
        std::string(operation) +
        " was called from one of the model's own methods while it was integrating an "
        "increment; a model's methods must not change their own model.");
  }
  throw std::runtime_error(std::string(operation) + other_thread);
}

}  // namespace soilstep
