#pragma once

#include <vector>

namespace soilstep {

/// The choices one elastoplastic solve made, kept while a consistent tangent is asked for: the
/// tangent is the derivative of the integration that actually ran, so it follows the same
/// substeps and the same drift corrections. The buffers keep their capacity between solves.
struct SolveRecord {
  std::vector<double> substep_sizes;  ///< dT of every substep tried, in order
  std::vector<char> accepted;         ///< whether that substep was accepted
  std::vector<int> drift_iterations;  ///< per accepted substep: correction iterations
  std::vector<char> drift_fallback;   ///< per correction iteration: the stress-only correction

  void clear() {
    substep_sizes.clear();
    accepted.clear();
    drift_iterations.clear();
    drift_fallback.clear();
  }
};

}  // namespace soilstep
