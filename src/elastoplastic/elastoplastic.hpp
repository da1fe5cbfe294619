#pragma once

#include <string>

#include "elastic/elastic.hpp"
#include "elastoplastic/callables.hpp"
#include "elastoplastic/intersection.hpp"
#include "elastoplastic/solve_record.hpp"
#include "integrators/integrator.hpp"
#include "tangent/consistent_tangent.hpp"
#include "tangent/tangent_kind.hpp"
#include "types/derivatives.hpp"
#include "types/settings.hpp"

namespace soilstep {

/// Base of elastoplastic models. The concrete model supplies its state variables, elastic
/// matrix, yield function and derivatives; this class integrates strain increments for it.
/// The engine parts hold references into the object, so it is never copied or moved.
class Elastoplastic : public Elastic {
 public:
  explicit Elastoplastic(const std::string& log_severity = "none");
  Elastoplastic(Elastoplastic&&) = delete;

  /// Integrates Delta_epsilon_tilde once: intersection, elastic part, substepped plastic part.
  void solve() override;
  /// The work of solve, for a caller that holds solve_flag already (one that must take it
  /// before it lets other threads run).
  void solve_unguarded();
  /// Integrates the increment as solve does and returns the tangent operator of the kind
  /// asked for; the increment must not have been integrated yet.
  Matrix6d solve_with_tangent(TangentKind kind,
                              StrainComponents components = all_strain_components) override;
  /// The work of solve_with_tangent, for a caller that holds solve_flag already.
  Matrix6d solve_with_tangent_unguarded(TangentKind kind,
                                        StrainComponents components = all_strain_components);
  /// Yield function value at a stress and state.
  virtual double compute_f(Matrix3d sigma_prime, const VectorXd& state) = 0;
  /// Gradients and hardening terms at a stress and state.
  virtual Derivatives compute_derivatives(Matrix3d sigma_prime, const VectorXd& state) = 0;
  /// compute_derivatives into a record the caller keeps, whose vectors a model may fill
  /// without allocating them anew.
  virtual void compute_derivatives_into(const Matrix3d& sigma_prime, const VectorXd& state,
                                        Derivatives& out);
  /// Change of the state variables under elastic straining; none by default.
  virtual VectorXd compute_elastic_state_variable_increment(Matrix3d sigma_prime,
                                                            const VectorXd& state,
                                                            Vector6d Delta_epsilon_tilde);

  /// Optional: the change of the state variables that follow the strain increment directly
  /// (a void ratio, say), zero for the others. A model that defines it says so with
  /// defines_strain_state_variable_increment; the engine then adds it over the elastic part
  /// of an increment, at every stage of the plastic part and in the elastic trials of the
  /// intersection. Zero by default.
  virtual VectorXd compute_strain_state_variable_increment(Matrix3d sigma_prime,
                                                           const VectorXd& state,
                                                           Vector6d Delta_epsilon_tilde);
  /// Whether the model defines compute_strain_state_variable_increment; asked once a solve.
  virtual bool defines_strain_state_variable_increment();

  /// Optional: the state from which the plastic part of an increment is integrated, given the
  /// stress and state where it starts (a memory of the last load reversal, say). Called once
  /// at the start of every plastic part when defines_loading_start_state says so; the state
  /// unchanged by default.
  virtual VectorXd compute_loading_start_state(Matrix3d sigma_prime, const VectorXd& state);
  /// Whether the model defines compute_loading_start_state; asked once a solve.
  virtual bool defines_loading_start_state();

  /// Optional second-order information for the consistent tangent: the Jacobian J of the
  /// stacked terms (a (6), b (6), H (1), B_s (n)) with respect to (sigma (6), state (n)), a
  /// (13 + n) by (6 + n) matrix, where a and b are the vector forms of the gradients (doubled
  /// shear entries) and sigma's shear entries count once. False where the model gives none:
  /// the tangent then takes differences of compute_derivatives instead.
  virtual bool compute_derivatives_jacobian(const Matrix3d& sigma_prime, const VectorXd& state,
                                            Eigen::MatrixXd& J);

  /// Optional: how compute_D_e(sigma_prime, Delta_epsilon) changes with its two arguments, a
  /// 36 by 12 matrix: rows the entries of D_e row by row, columns the stress vector (each
  /// shear stress counted once) and the strain-increment vector (engineering shear strains,
  /// which the tensor holds unchanged). False where the model gives none: the consistent
  /// tangent then takes differences of compute_D_e.
  virtual bool compute_D_e_jacobian(const Matrix3d& sigma_prime, const Matrix3d& Delta_epsilon,
                                    ElasticJacobian& J);

  /// Whether compute_elastic_state_variable_increment may change the state: true unless the
  /// model is known to leave it alone (the tangent then needs no differences of the trial).
  virtual bool changes_state_elastically();

  /// Scale of each of the n state variables for the substep error measure: an error is measured
  /// relative to the larger of the estimate's magnitude and its scale, so a state variable may
  /// start at zero or change sign. Read once per solve that has a plastic part.
  virtual VectorXd get_state_variable_scales(Eigen::Index n);

  // The same operations writing into vectors the engine keeps, so that a model that holds its
  // values natively (a compiled one) can answer without allocating; by default each calls the
  // operation above once.
  virtual void get_state_variables_into(VectorXd& out) { out = get_state_variables(); }
  virtual void set_state_variables_from(const VectorXd& state) { set_state_variables(state); }
  virtual void compute_elastic_state_variable_increment_into(const Matrix3d& sigma_prime,
                                                             const VectorXd& state,
                                                             const Vector6d& Delta_epsilon_tilde,
                                                             VectorXd& out) {
    out = compute_elastic_state_variable_increment(sigma_prime, state, Delta_epsilon_tilde);
  }
  virtual void compute_strain_state_variable_increment_into(const Matrix3d& sigma_prime,
                                                           const VectorXd& state,
                                                           const Vector6d& Delta_epsilon_tilde,
                                                           VectorXd& out) {
    out = compute_strain_state_variable_increment(sigma_prime, state, Delta_epsilon_tilde);
  }
  virtual void compute_loading_start_state_into(const Matrix3d& sigma_prime,
                                                const VectorXd& state, VectorXd& out) {
    out = compute_loading_start_state(sigma_prime, state);
  }
  virtual void get_state_variable_scales_into(Eigen::Index n, VectorXd& out) {
    out = get_state_variable_scales(n);
  }
  virtual void compute_D_e_into(const Matrix3d& sigma_prime, const Matrix3d& Delta_epsilon,
                                Matrix6d& out) {
    out = compute_D_e(sigma_prime, Delta_epsilon);
  }

  /// Elastoplastic stress and state increments from the classical plastic multiplier.
  void compute_plastic_increment(Matrix3d sigma_prime, const VectorXd& state,
                                 Vector6d Delta_epsilon_tilde, Vector6d& Delta_sigma_prime_tilde,
                                 VectorXd& Delta_state);
  /// Purely elastic stress and state increments.
  void compute_elastic_increment(Matrix3d sigma_prime, const VectorXd& state,
                                 Vector6d Delta_epsilon_tilde, Matrix3d& Delta_sigma_prime,
                                 VectorXd& Delta_state);
  /// Adds the strain-following increment over Delta_epsilon_tilde to `Delta_state` where the
  /// model defines one; nothing otherwise.
  void add_strain_state_variable_increment(const Matrix3d& sigma_prime, const VectorXd& state,
                                           const Vector6d& Delta_epsilon_tilde,
                                           VectorXd& Delta_state);
  /// Whether the model follows the strain in its state: the answer of
  /// defines_strain_state_variable_increment, kept for the length of a solve.
  bool follows_strain();
  /// Whether the model sets the state at the start of a plastic part: the answer of
  /// defines_loading_start_state, kept for the length of a solve.
  bool restarts_loading();
  /// Returns a stress and state to the yield surface; throws std::range_error after
  /// MAXITS_YSC iterations without reaching |f| <= FTOL.
  void check_yield_surface_drift(Matrix3d sigma_prime, const VectorXd& state,
                                 Matrix3d& sigma_prime_c, VectorXd& state_c, int& ITS_YSC);

  Settings get_settings() const { return settings; }
  /// Copies every field into the model's own record, which the engine parts refer to.
  void set_settings(Settings value) { settings = std::move(value); }

  /// Scale of a state variable that declares none (see get_state_variable_scales).
  static constexpr double default_state_variable_scale = 1e-3;

 protected:
  /// Whether a plastic increment is formed as D_e de - (D_e b) dlambda instead of through the
  /// elastoplastic matrix: the same values up to the last bits, without the 6 by 6 matrix that
  /// is only multiplied by a vector. Compiled models take this route; a Python model's
  /// increment is formed as it always was.
  bool fused_increment_ = false;
  /// The log record of the default compute_elastic_state_variable_increment.
  static void log_no_elastic_state_change();

 public:

  /// What a plastic step needs at one stress and state: the tangent elastic matrix (zero strain
  /// increment), the gradients a and b, the hardening sum H and B_s.
  struct PlasticTerms {
    Matrix6d D_e;
    Vector6d a, b;
    double H;
    VectorXd B_s;
  };
  /// Calls compute_D_e and then compute_derivatives, once each; checks the length of B_s.
  /// The terms are the model's own working record, valid until the next call.
  const PlasticTerms& plastic_terms(const Matrix3d& sigma_prime, const VectorXd& state);

  Callables callables;
  Settings settings;
  Intersection intersection;
  Integrator integrator;

 private:
  /// Logs and throws std::invalid_argument for a tolerance or step size that cannot work.
  void check_settings() const;
  /// The body of solve; computes the tangent of `kind` into `tangent` when both are given.
  void integrate(const TangentKind* kind, Matrix6d* tangent,
                 StrainComponents components = all_strain_components);
  /// The tangent of the increment just integrated, before its state variables are handed over.
  Matrix6d tangent_of(TangentKind kind, const Matrix3d& sigma_start, const VectorXd& state_start,
                      double alpha, const Matrix3d& sigma_end, const VectorXd& state_end,
                      StrainComponents components);

  /// The model's answers to defines_strain_state_variable_increment and
  /// defines_loading_start_state, valid while `in_solve_`.
  bool strain_state_ = false, loading_start_ = false, in_solve_ = false;
  VectorXd strain_increment_, elastic_state_;

  VectorXd state_scales_;
  // Working records, kept so that their vectors are not allocated anew on every call.
  VectorXd start_state_, state_ep_;
  Derivatives derivatives_;
  PlasticTerms terms_;
  VectorXd drift_state_;
  SolveRecord record_;
  ElasticJacobian elastic_jacobian_;
  /// Where drift corrections are written down; set only while a consistent tangent is asked for.
  SolveRecord* recording_ = nullptr;
  ConsistentTangent<6> consistent_tangent_{*this};
  ConsistentTangent<3> three_component_tangent_{*this};
};

}  // namespace soilstep
