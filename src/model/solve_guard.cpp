#include "model/solve_guard.hpp"

#include <stdexcept>
#include <string>

namespace soilstep {

SolveFlag::Guard::Guard(SolveFlag& flag) : flag_(flag) {
  bool expected = false;
  if (flag_.busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
    flag_.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return;
  }
  if (flag_.owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    throw std::runtime_error(
        "solve was re-entered from one of the model's own methods while it was integrating an "
        "increment; a model's methods must not call solve on their own model.");
  }
  throw std::runtime_error(
      "solve was called on a model that another thread is already solving; calls on one model "
      "must not overlap (use one model object per thread).");
}

void SolveFlag::refuse(const char* operation, bool write) const {
  if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    if (!write) return;
    throw std::runtime_error(
        std::string(operation) +
        " was called from one of the model's own methods while it was integrating an "
        "increment; a model's methods must not change their own model.");
  }
  throw std::runtime_error(
      std::string(operation) +
      " was called on a model that another thread is solving; calls on one model must not "
      "overlap (use one model object per thread).");
}

}  // namespace soilstep
