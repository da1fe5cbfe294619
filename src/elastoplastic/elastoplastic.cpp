#include "elastoplastic/elastoplastic.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "model/log.hpp"
#include "tangent/elastic_tangent.hpp"

namespace soilstep {

namespace {

// Increments are added to the state entry by entry, so their lengths must agree.
void check_length(const char* what, Eigen::Index length, Eigen::Index expected) {
  if (length == expected) return;
  std::ostringstream message;
  message << what << " has " << length << " entries but the model has " << expected
          << " state variables.";
  throw std::invalid_argument(message.str());
}

// One scale per state variable, each positive and finite, or the error measure means nothing.
void check_scales(const VectorXd& scales, Eigen::Index n) {
  if (scales.size() != n) {
    std::ostringstream message;
    message << "state_variable_scales has " << scales.size() << " entries but the model has " << n
            << " state variables.";
    throw std::invalid_argument(message.str());
  }
  for (Eigen::Index i = 0; i < n; ++i) {
    if (!(std::isfinite(scales(i)) && scales(i) > 0.0)) {
      std::ostringstream message;
      message << "state_variable_scales[" << i << "] = " << scales(i)
              << " must be positive and finite.";
      throw std::invalid_argument(message.str());
    }
  }
}

}  // namespace

Elastoplastic::Elastoplastic(const std::string& log_severity)
    : Elastic("none"),
      callables(),
      settings(),
      intersection(settings, callables),
      integrator(settings, callables) {
  initialise_log(log_severity);
  callables.compute_f = [this](Matrix3d sigma, const VectorXd& state) {
    return compute_f(sigma, state);
  };
  callables.compute_elastic_increment = [this](Matrix3d sigma, const VectorXd& state,
                                               Vector6d Delta_epsilon_tilde_value,
                                               Matrix3d& Delta_sigma, VectorXd& Delta_state) {
    compute_elastic_increment(sigma, state, Delta_epsilon_tilde_value, Delta_sigma, Delta_state);
  };
  callables.compute_D_e = [this](Matrix3d sigma, Matrix3d Delta_epsilon_value) {
    return compute_D_e(sigma, Delta_epsilon_value);
  };
  callables.compute_derivatives = [this](Matrix3d sigma, const VectorXd& state) {
    return compute_derivatives(sigma, state);
  };
  callables.compute_plastic_increment = [this](Matrix3d sigma, const VectorXd& state,
                                               Vector6d Delta_epsilon_tilde_value,
                                               Vector6d& Delta_sigma, VectorXd& Delta_state) {
    compute_plastic_increment(sigma, state, Delta_epsilon_tilde_value, Delta_sigma, Delta_state);
  };
  callables.check_yield_surface_drift = [this](Matrix3d sigma, const VectorXd& state,
                                               Matrix3d& sigma_c, VectorXd& state_c, int& its) {
    check_yield_surface_drift(sigma, state, sigma_c, state_c, its);
  };
}

VectorXd Elastoplastic::compute_elastic_state_variable_increment(Matrix3d, const VectorXd& state,
                                                                 Vector6d) {
  log_no_elastic_state_change();
  return VectorXd::Zero(state.size());
}

VectorXd Elastoplastic::compute_strain_state_variable_increment(Matrix3d, const VectorXd& state,
                                                                Vector6d) {
  return VectorXd::Zero(state.size());
}

bool Elastoplastic::defines_strain_state_variable_increment() { return false; }

VectorXd Elastoplastic::compute_loading_start_state(Matrix3d, const VectorXd& state) {
  return state;
}

bool Elastoplastic::defines_loading_start_state() { return false; }

bool Elastoplastic::follows_strain() {
  return in_solve_ ? strain_state_ : defines_strain_state_variable_increment();
}

bool Elastoplastic::restarts_loading() {
  return in_solve_ ? loading_start_ : defines_loading_start_state();
}

void Elastoplastic::add_strain_state_variable_increment(const Matrix3d& sigma,
                                                        const VectorXd& state,
                                                        const Vector6d& Delta_epsilon_tilde_value,
                                                        VectorXd& Delta_state) {
  if (!follows_strain()) return;
  compute_strain_state_variable_increment_into(sigma, state, Delta_epsilon_tilde_value,
                                               strain_increment_);
  check_length("The strain state variable increment", strain_increment_.size(), state.size());
  Delta_state += strain_increment_;
}

void Elastoplastic::log_no_elastic_state_change() {
  LOG_VERBOSE("Elastoplastic::compute_elastic_state_variable_increment")
      << "In compute_elastic_state_variable_increment().";
}

void Elastoplastic::compute_derivatives_into(const Matrix3d& sigma, const VectorXd& state,
                                             Derivatives& out) {
  out = compute_derivatives(sigma, state);
}

const Elastoplastic::PlasticTerms& Elastoplastic::plastic_terms(const Matrix3d& sigma,
                                                               const VectorXd& state) {
  PlasticTerms& t = terms_;
  compute_D_e_into(sigma, Matrix3d::Zero(), t.D_e);
  compute_derivatives_into(sigma, state, derivatives_);
  check_length("B_s", derivatives_.B_s.size(), state.size());
  t.a = to_voigt(derivatives_.df_dsigma_prime);
  t.b = to_voigt(derivatives_.dg_dsigma_prime);
  t.H = derivatives_.H_s.sum();
  t.B_s = derivatives_.B_s;
  return t;
}

void Elastoplastic::compute_plastic_increment(Matrix3d sigma, const VectorXd& state,
                                              Vector6d Delta_epsilon_tilde_value,
                                              Vector6d& Delta_sigma_prime_tilde,
                                              VectorXd& Delta_state) {
  const PlasticTerms& t = plastic_terms(sigma, state);
  if (recording_ != nullptr) {
    SolveRecord::add(recording_->stages, recording_->stage_states, sigma, state, t.D_e, t.a,
                     t.b, t.H, t.B_s);
  }
  if (fused_increment_) {
    const Vector6d D_e_b = t.D_e * t.b;
    const Vector6d D_e_e = t.D_e * Delta_epsilon_tilde_value;
    const double delta_lambda = t.a.dot(D_e_e) / (t.a.dot(D_e_b) + t.H);
    LOG_DEBUG("Elastoplastic::compute_plastic_increment")
        << "Plastic multiplier, delta_lambda = " << delta_lambda;
    Delta_sigma_prime_tilde = D_e_e - delta_lambda * D_e_b;
    Delta_state.noalias() = -delta_lambda * t.B_s;
    add_strain_state_variable_increment(sigma, state, Delta_epsilon_tilde_value, Delta_state);
    return;
  }
  const Eigen::Matrix<double, 1, 6> r = t.a.transpose() * t.D_e;
  const double d = r * t.b + t.H;
  const Vector6d D_e_b = t.D_e * t.b;
  const Matrix6d D_ep = t.D_e - (D_e_b * r) / d;
  const double delta_lambda = t.a.dot(t.D_e * Delta_epsilon_tilde_value) / d;
  LOG_DEBUG("Elastoplastic::compute_plastic_increment")
      << "Plastic multiplier, delta_lambda = " << delta_lambda;
  Delta_sigma_prime_tilde = D_ep * Delta_epsilon_tilde_value;
  Delta_state = -delta_lambda * t.B_s;
  add_strain_state_variable_increment(sigma, state, Delta_epsilon_tilde_value, Delta_state);
}

void Elastoplastic::compute_elastic_increment(Matrix3d sigma, const VectorXd& state,
                                              Vector6d Delta_epsilon_tilde_value,
                                              Matrix3d& Delta_sigma_prime, VectorXd& Delta_state) {
  compute_elastic_state_variable_increment_into(sigma, state, Delta_epsilon_tilde_value,
                                                Delta_state);
  check_length("The elastic state variable increment", Delta_state.size(), state.size());
  add_strain_state_variable_increment(sigma, state, Delta_epsilon_tilde_value, Delta_state);
  const Matrix6d D_e_local = compute_D_e(sigma, to_tensor(Delta_epsilon_tilde_value));
  Delta_sigma_prime = to_tensor(D_e_local * Delta_epsilon_tilde_value);
}

void Elastoplastic::check_yield_surface_drift(Matrix3d sigma, const VectorXd& state_start,
                                              Matrix3d& sigma_prime_c, VectorXd& state_c,
                                              int& ITS_YSC) {
  const char* where = "Elastoplastic::check_yield_surface_drift";
  LOG_DEBUG(where) << "Checking for yield surface drift.";
  VectorXd& state = drift_state_;
  state = state_start;
  double f = compute_f(sigma, state);
  ITS_YSC = 0;
  const double FTOL = settings.FTOL;
  const int MAXITS_YSC = settings.MAXITS_YSC;
  while (std::abs(f) > FTOL) {
    if (ITS_YSC >= MAXITS_YSC) {
      LOG_FATAL(where) << "Maximum number of " << MAXITS_YSC
                       << " yield surface correction iterations performed and |f| = "
                       << std::abs(f) << " > FTOL = " << FTOL << ".";
      throw std::range_error("Maximum number of yield surface correction iterations performed.");
    }
    ITS_YSC = ITS_YSC + 1;
    const PlasticTerms& t = plastic_terms(sigma, state);
    if (recording_ != nullptr) {
      recording_->drift_fallback.push_back(0);
      SolveRecord::add(recording_->corrections, recording_->correction_states, sigma, state,
                       t.D_e, t.a, t.b, t.H, t.B_s, f);
    }
    const double d = (t.a.transpose() * t.D_e) * t.b + t.H;
    const double delta_lambda = -f / d;
    sigma_prime_c = sigma + to_tensor(delta_lambda * (t.D_e * t.b));
    state_c = state + delta_lambda * t.B_s;
    double f_c = compute_f(sigma_prime_c, state_c);
    if (std::abs(f_c) > std::abs(f)) {
      // The first correction made matters worse: move the stress alone along the gradient.
      const double delta_lambda_2 = -f / t.a.dot(t.a);
      sigma_prime_c = sigma + to_tensor(delta_lambda_2 * t.a);
      state_c = state;
      f_c = compute_f(sigma_prime_c, state_c);
      if (recording_ != nullptr) recording_->drift_fallback.back() = 1;
    }
    f = f_c;
    sigma = sigma_prime_c;
    state = state_c;
  }
  if (recording_ != nullptr) recording_->drift_iterations.push_back(ITS_YSC);
  LOG_DEBUG(where) << "Yield surface drift correction converged in " << ITS_YSC
                   << " iterations.";
}

bool Elastoplastic::compute_derivatives_jacobian(const Matrix3d&, const VectorXd&,
                                                 Eigen::MatrixXd&) {
  return false;
}

bool Elastoplastic::compute_D_e_jacobian(const Matrix3d&, const Matrix3d&, ElasticJacobian&) {
  return false;
}

bool Elastoplastic::changes_state_elastically() { return true; }

VectorXd Elastoplastic::get_state_variable_scales(Eigen::Index n) {
  return VectorXd::Constant(n, default_state_variable_scale);
}

void Elastoplastic::check_settings() const {
  const char* problem = nullptr;
  const char* field = nullptr;
  double value = 0.0;
  const auto positive = [&](const char* name, double v) {
    if (problem == nullptr && !(std::isfinite(v) && v > 0.0)) {
      problem = "it must be positive and finite";
      field = name;
      value = v;
    }
  };
  positive("STOL", settings.STOL);
  positive("FTOL", settings.FTOL);
  positive("LTOL", settings.LTOL);
  if (problem == nullptr && !(std::isfinite(settings.EPS) && settings.EPS >= 0.0)) {
    problem = "it must be finite and not negative";
    field = "EPS";
    value = settings.EPS;
  }
  if (problem == nullptr && !(settings.DT_MIN > 0.0 && settings.DT_MIN <= 1.0)) {
    problem = "it must lie in (0, 1]";
    field = "DT_MIN";
    value = settings.DT_MIN;
  }
  if (problem == nullptr) return;
  std::ostringstream message;
  message << "Invalid setting " << field << " = " << value << ": " << problem << ".";
  LOG_FATAL("Elastoplastic::solve") << message.str();
  throw std::invalid_argument(message.str());
}

namespace {

// Points the engine's records at the solve record while a consistent tangent is asked for, and
// away from it again however the solve ends.
class RecordScope {
 public:
  RecordScope(bool active, SolveRecord& record, SolveRecord*& drift, Integrator& integrator)
      : drift_(drift), integrator_(integrator) {
    if (!active) return;
    record.clear();
    drift_ = &record;
    integrator_.modified_euler.record = &record;
    integrator_.rkdp.record = &record;
  }
  ~RecordScope() {
    drift_ = nullptr;
    integrator_.modified_euler.record = nullptr;
    integrator_.rkdp.record = nullptr;
  }
  RecordScope(const RecordScope&) = delete;
  RecordScope& operator=(const RecordScope&) = delete;

 private:
  SolveRecord*& drift_;
  Integrator& integrator_;
};

}  // namespace

void Elastoplastic::solve() {
  const SolveFlag::Guard guard(solve_flag);
  solve_unguarded();
}

void Elastoplastic::solve_unguarded() {
  if (solved) return;
  integrate(nullptr, nullptr);
}

Matrix6d Elastoplastic::solve_with_tangent(TangentKind kind, StrainComponents components) {
  const SolveFlag::Guard guard(solve_flag);
  return solve_with_tangent_unguarded(kind, components);
}

Matrix6d Elastoplastic::solve_with_tangent_unguarded(TangentKind kind,
                                                     StrainComponents components) {
  if (solved) {
    throw std::invalid_argument(
        "The strain increment was already integrated; set the next one with "
        "set_Delta_epsilon_tilde before asking for its tangent.");
  }
  Matrix6d tangent;
  integrate(&kind, &tangent, components);
  return tangent;
}

Matrix6d Elastoplastic::tangent_of(TangentKind kind, const Matrix3d& sigma_start,
                                   const VectorXd& state_start, double alpha,
                                   const Matrix3d& sigma_end, const VectorXd& state_end,
                                   StrainComponents components) {
  if (kind == TangentKind::consistent) {
    Matrix6d tangent;
    const Matrix3d strain = to_tensor(Delta_epsilon_tilde);
    if (alpha >= 1.0 && compute_D_e_jacobian(sigma_start, strain, elastic_jacobian_)) {
      tangent = elastic_increment_tangent(compute_D_e(sigma_start, strain), elastic_jacobian_,
                                          Delta_epsilon_tilde);
    } else if (alpha >= 1.0) {
      Matrix6d D_at_increment;
      tangent = elastic_increment_tangent(
          [this](const Matrix3d& sigma, const Matrix3d& Delta_epsilon_value) {
            return compute_D_e(sigma, Delta_epsilon_value);
          },
          sigma_start, Delta_epsilon_tilde, D_at_increment);
    } else if (__builtin_popcount(components & all_strain_components) == 3) {
      // Three directions carried instead of six: the columns of the other three are not
      // needed where their strains do not change.
      Eigen::Matrix<double, 6, 3> directions = Eigen::Matrix<double, 6, 3>::Zero();
      int column[3];
      for (int j = 0, k = 0; j < 6; ++j) {
        if (components & (1u << j)) {
          directions(j, k) = 1.0;
          column[k++] = j;
        }
      }
      const Eigen::Matrix<double, 6, 3> formed = three_component_tangent_.compute(
          sigma_start, state_start, Delta_epsilon_tilde, alpha, state_scales_, record_,
          sigma_end, directions);
      tangent.setZero();
      for (int k = 0; k < 3; ++k) tangent.col(column[k]) = formed.col(k);
    } else {
      tangent = consistent_tangent_.compute(sigma_start, state_start, Delta_epsilon_tilde, alpha,
                                            state_scales_, record_, sigma_end,
                                            Matrix6d::Identity());
    }
    keep_columns(tangent, components);
    return tangent;
  }
  if (kind == TangentKind::elastic || alpha >= 1.0) {
    return compute_D_e(sigma_end, Matrix3d::Zero());
  }
  const PlasticTerms& t = plastic_terms(sigma_end, state_end);
  const Eigen::Matrix<double, 1, 6> r = t.a.transpose() * t.D_e;
  const Vector6d D_e_b = t.D_e * t.b;
  return t.D_e - (D_e_b * r) / (r * t.b + t.H);
}

namespace {

// Marks a solve as running, so that the model's answers about its optional hooks are taken
// from the solve's start, and as ended however the solve ends.
class SolveScope {
 public:
  explicit SolveScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~SolveScope() { flag_ = false; }
  SolveScope(const SolveScope&) = delete;
  SolveScope& operator=(const SolveScope&) = delete;

 private:
  bool& flag_;
};

}  // namespace

void Elastoplastic::integrate(const TangentKind* kind, Matrix6d* tangent,
                              StrainComponents components) {
  check_settings();
  const char* where = "Elastoplastic::solve";
  VectorXd& state = start_state_;
  get_state_variables_into(state);
  // Whether the model opts in to the two optional hooks, asked once for the whole solve.
  strain_state_ = defines_strain_state_variable_increment();
  loading_start_ = defines_loading_start_state();
  const SolveScope in_solve(in_solve_);
  const RecordScope recording(kind != nullptr && *kind == TangentKind::consistent, record_,
                              recording_, integrator);
  LOG_DEBUG(where) << "Strain increment, Delta_epsilon_tilde = " << Delta_epsilon_tilde;
  LOG_DEBUG(where) << "Initial stress state, sigma_prime_tilde = " << to_voigt(sigma_prime);
  LOG_DEBUG(where) << "Initial state variables, state = " << state;

  intersection.state_follows_strain = strain_state_;
  const double alpha = intersection.solve(sigma_prime, state, Delta_epsilon_tilde);
  const Vector6d Delta_epsilon_e = alpha * Delta_epsilon_tilde;
  // The elastic part moves the stress, and only those state variables that follow the strain
  // (from the start stress and state); the others go on unchanged.
  Matrix3d sigma_prime_e = sigma_prime;
  const VectorXd* elastic_end = &state;
  if (alpha > 0.0) {
    D_e = compute_D_e(sigma_prime, to_tensor(Delta_epsilon_e));
    const Vector6d Delta_sigma_e = (D_e * alpha) * Delta_epsilon_tilde;
    sigma_prime_e = sigma_prime + to_tensor(Delta_sigma_e);
    if (strain_state_) {
      elastic_state_.setZero(state.size());
      add_strain_state_variable_increment(sigma_prime, state, Delta_epsilon_e, elastic_state_);
      elastic_state_ += state;
      elastic_end = &elastic_state_;
    }
  }
  const VectorXd& state_e = *elastic_end;
  LOG_DEBUG(where) << "Elastic strain increment, Delta_epsilon_e = " << Delta_epsilon_e;
  LOG_DEBUG(where) << "Stress state after elastic increment, sigma_prime_e_tilde = "
                   << to_voigt(sigma_prime_e);
  LOG_DEBUG(where) << "State variables after elastic increment, state_e = " << state_e;

  Matrix3d sigma_prime_final;
  VectorXd& state_ep = state_ep_;
  if (alpha < 1.0) {
    LOG_INFO(where) << "Plastic increment; alpha = " << alpha;
    const Vector6d Delta_epsilon_tilde_p = (1.0 - alpha) * Delta_epsilon_tilde;
    Matrix3d sigma_prime_ep = sigma_prime_e;
    if (loading_start_) {
      // A new loading process starts here: the model may reset its memory of the last one.
      compute_loading_start_state_into(sigma_prime_e, state_e, state_ep);
      check_length("The loading start state", state_ep.size(), state.size());
    } else {
      state_ep = state_e;
    }
    LOG_DEBUG(where) << "Plastic strain increment, Delta_epsilon_tilde_p = "
                     << Delta_epsilon_tilde_p;
    LOG_DEBUG(where) << "Initial elastoplastic stress state, sigma_prime_ep_tilde = "
                     << to_voigt(sigma_prime_ep);
    LOG_DEBUG(where) << "Initial elastoplastic state variables, state_ep = " << state_ep;
    get_state_variable_scales_into(state.size(), state_scales_);
    check_scales(state_scales_, state.size());
    integrator.solve(sigma_prime_ep, state_ep, Delta_epsilon_tilde_p, state_scales_);
    sigma_prime_final = sigma_prime_ep;
  } else {
    sigma_prime_final = sigma_prime_e;
  }
  const VectorXd& state_final = alpha < 1.0 ? state_ep : state_e;
  // Before anything is handed over, so that a tangent that cannot be formed leaves the model
  // as it was.
  if (tangent != nullptr) {
    *tangent = tangent_of(*kind, sigma_prime, state, alpha, sigma_prime_final, state_final,
                          components);
  }
  // The state variables are handed over before the stress is stored, so that a failing
  // set_state_variables leaves the model's stress as it was.
  set_state_variables_from(state_final);
  sigma_prime = sigma_prime_final;
  if (alpha >= 1.0) LOG_INFO(where) << "Fully elastic stress increment integrated directly.";
  LOG_DEBUG(where) << "Final stress state, sigma_prime_tilde = " << to_voigt(sigma_prime);
  LOG_DEBUG(where) << "Final state variables, state = " << state_final;
  p_prime = compute_p_prime(sigma_prime);
  q = compute_q(sigma_prime);
  sigma_prime_tilde = to_voigt(sigma_prime);
  solved = true;
}

}  // namespace soilstep
