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
  /// Whether the substep sizes were given to the solve rather than chosen by its error
  /// control: they then do not move with the strain increment.
  bool sizes_held = false;

  /// How long each list is, so that a solve tried and given up can be taken back out.
  struct Mark {
    size_t substeps, drift_iterations, drift_fallback, stages, corrections, stage_states,
        correction_states;
  };
  Mark mark() const {
    return {substep_sizes.size(), drift_iterations.size(), drift_fallback.size(), stages.size(),
            corrections.size(), stage_states.size(), correction_states.size()};
  }
  void truncate(const Mark& m) {
    substep_sizes.resize(m.substeps);
    accepted.resize(m.substeps);
    drift_iterations.resize(m.drift_iterations);
    drift_fallback.resize(m.drift_fallback);
    stages.resize(m.stages);
    corrections.resize(m.corrections);
    stage_states.resize(m.stage_states);
    correction_states.resize(m.correction_states);
  }

  void clear() {
    sizes_held = false;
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
