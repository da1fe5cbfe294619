#pragma once

#include <vector>

#include "types/types.hpp"

namespace soilstep {

/// D_e, the gradients and the hardening sum at one stress and state, as the solve used them.
struct TermsRecord {
  Matrix3d sigma_prime;
  Matrix6d D_e;
  Vector6d a, b;
  double H = 0.0;
  double f = 0.0;  ///< the yield function there, for a drift correction
};

/// The choices one elastoplastic solve made and the model's terms it used, kept while a
/// consistent tangent is asked for: the tangent is the derivative of the integration that
/// actually ran, so it follows the same substeps and the same drift corrections, at the
/// same points. The buffers keep their capacity between solves.
struct SolveRecord {
  std::vector<double> substep_sizes;  ///< dT of every substep tried, in order
  std::vector<char> accepted;         ///< whether that substep was accepted
  std::vector<int> drift_iterations;  ///< per accepted substep: correction iterations
  std::vector<char> drift_fallback;   ///< per correction iteration: the stress-only correction
  std::vector<TermsRecord> stages;    ///< each plastic increment's terms, in order
  std::vector<TermsRecord> corrections;  ///< each drift correction's terms, in order
  /// Per record, its state variables and then B_s (2 n entries).
  std::vector<double> stage_states, correction_states;

  void clear() {
    substep_sizes.clear();
    accepted.clear();
    drift_iterations.clear();
    drift_fallback.clear();
    stages.clear();
    corrections.clear();
    stage_states.clear();
    correction_states.clear();
  }

  /// Adds the terms at a point to `records`, with the state and B_s to `states`.
  static void add(std::vector<TermsRecord>& records, std::vector<double>& states,
                  const Matrix3d& sigma_prime, const VectorXd& state, const Matrix6d& D_e,
                  const Vector6d& a, const Vector6d& b, double H, const VectorXd& B_s,
                  double f = 0.0) {
    records.push_back({sigma_prime, D_e, a, b, H, f});
    states.insert(states.end(), state.data(), state.data() + state.size());
    states.insert(states.end(), B_s.data(), B_s.data() + B_s.size());
  }
};

}  // namespace soilstep
