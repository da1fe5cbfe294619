#pragma once

#include <utility>

#include "model/model.hpp"

namespace soilstep {

/// Whether an entry point only reads a model or also changes it (see SolveFlag).
enum class Access { read, write };

template <Access access>
void check_solve_flag(const Model& model, const char* name) {
  if constexpr (access == Access::read) {
    model.solve_flag.check_read(name);
  } else {
    model.solve_flag.check_write(name);
  }
}

/// A model's member function as a Python entry point that first checks the model's solve
/// flag: while another thread solves the model the call raises RuntimeError instead of reading
/// values the solve is still writing, or writing values it is still reading. The flag is
/// checked and the member run with the GIL held throughout, so a solve cannot start between.
template <Access access, typename Class, typename Result, typename... Args>
auto guarded(const char* name, Result (Class::*method)(Args...)) {
  return [name, method](Class& self, Args... args) -> Result {
    check_solve_flag<access>(self, name);
    return (self.*method)(std::forward<Args>(args)...);
  };
}

template <Access access, typename Class, typename Result, typename... Args>
auto guarded(const char* name, Result (Class::*method)(Args...) const) {
  return [name, method](const Class& self, Args... args) -> Result {
    check_solve_flag<access>(self, name);
    return (self.*method)(std::forward<Args>(args)...);
  };
}

}  // namespace soilstep
