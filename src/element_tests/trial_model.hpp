#pragma once

#include "elastoplastic/elastoplastic.hpp"

namespace soilstep {

/// The model under test as the driver uses it: trial solves from the last converged state,
/// its continuum tangent, and the way back to that state. Every call goes to the model's own
/// methods, so a model whose methods are Python's is driven as one whose methods are native.
class TrialModel {
 public:
  /// `plastic` is the same object as `model` where it is elastoplastic, else null. With
  /// `flag_held` the caller holds the model's solve flag for the whole run (so that no other
  /// thread touches the model between trials), and the solves do not take it again.
  TrialModel(Elastic& model, Elastoplastic* plastic, bool flag_held);

  /// Stress and state after the strain increment deps from (sigma0, state0); the model is
  /// left there.
  void trial(const Vector6d& sigma0, const VectorXd& state0, const Vector6d& deps,
             Vector6d& sigma, VectorXd& state);
  /// Puts the model back at (sigma0, state0).
  void restore(const Vector6d& sigma0, const VectorXd& state0);
  /// D_ep at (sigma, state) for loading along deps; D_e where the point is inside the surface
  /// or unloads from it, or where the plastic terms give no positive denominator.
  Matrix6d continuum_tangent(const Vector6d& sigma, const VectorXd& state,
                             const Vector6d& deps);
  double p_prime() const { return model_.p_prime; }
  double q() const { return model_.q; }
  bool elastoplastic() const { return plastic_ != nullptr; }

 private:
  Elastic& model_;
  Elastoplastic* plastic_;
  bool flag_held_;
  double ftol_;
};

}  // namespace soilstep
