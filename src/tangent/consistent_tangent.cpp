#include "tangent/consistent_tangent.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "elastoplastic/elastoplastic.hpp"
#include "integrators/rkdp.hpp"
#include "model/voigt.hpp"
#include "tangent/elastic_tangent.hpp"

namespace soilstep {

namespace {

// Weights that make the dot product of vector forms that of the symmetric tensors.
double tensor_dot(const Vector6d& u, const Vector6d& v) {
  return u(0) * v(0) + u(1) * v(1) + u(2) * v(2) + 2.0 * (u(3) * v(3) + u(4) * v(4) + u(5) * v(5));
}

double tensor_norm(const Vector6d& v) { return std::sqrt(tensor_dot(v, v)); }

// Derivative of |x| / (c * max(|y|, s)) given those of x and y (the state-variable entries of
// the error measure): zero where the scale s is the larger.
double ratio_derivative(double x, double y, double s, double c, double dx, double dy) {
  const double m = std::max(std::abs(y), s);
  const double value = std::abs(x) / (c * m);
  const double dm = std::abs(y) >= s ? std::copysign(1.0, y) * dy : 0.0;
  const double dnumerator = x == 0.0 ? 0.0 : std::copysign(1.0, x) * dx;
  return dnumerator / (c * m) - value * dm / m;
}

}  // namespace

void ConsistentTangent::plastic_terms_with_derivatives(const Vector6d& sigma,
                                                       const VectorXd& state,
                                                       const Matrix6d& d_sigma,
                                                       const StateMatrix& d_state) {
  const Elastoplastic::PlasticTerms t = model_.plastic_terms(to_tensor(sigma), state);
  D_e_ = t.D_e;
  a_ = t.a;
  b_ = t.b;
  H_ = t.H;
  B_ = t.B_s;
  const Eigen::Index n = state.size();
  const double step = tangent_difference_step;
  const double sigma_size = tensor_norm(sigma);

  // An elastic matrix that does not change along a probe direction is taken as independent of
  // the stress here, which saves its differences (linear elasticity).
  const Vector6d probe = probe_direction();
  const double probe_step = step * std::max(sigma_size, 1.0) / tensor_norm(probe);
  const bool D_e_constant =
      model_.compute_D_e(to_tensor(sigma + probe_step * probe), Matrix3d::Zero()) == D_e_;

  for (int j = 0; j < 6; ++j) {
    const Vector6d u = d_sigma.col(j);
    // The size of the direction relative to the point, entry by entry for the state.
    const double u_size = tensor_norm(u);
    double relative = u_size / (sigma_size > 0.0 ? sigma_size : 1e-6 * u_size);
    for (Eigen::Index i = 0; i < n; ++i) {
      relative = std::max(relative, std::abs(d_state(i, j)) / std::max(std::abs(state(i)),
                                                                          scales_(i)));
    }
    dB_[j].setZero(n);
    if (!(relative > 0.0) || !std::isfinite(relative)) {
      dD_e_[j].setZero();
      da_[j].setZero();
      db_[j].setZero();
      dH_[j] = 0.0;
      continue;
    }
    const double h = step / relative;
    const Vector6d sigma_h = sigma + h * u;
    const VectorXd state_h = state + h * d_state.col(j);
    const Derivatives derivatives = model_.compute_derivatives(to_tensor(sigma_h), state_h);
    if (derivatives.B_s.size() != n) {
      std::ostringstream message;
      message << "B_s has " << derivatives.B_s.size() << " entries but the model has " << n
              << " state variables.";
      throw std::invalid_argument(message.str());
    }
    da_[j] = (to_voigt(derivatives.df_dsigma_prime) - a_) / h;
    db_[j] = (to_voigt(derivatives.dg_dsigma_prime) - b_) / h;
    dH_[j] = (derivatives.H_s.sum() - H_) / h;
    dB_[j] = (derivatives.B_s - B_) / h;
    if (D_e_constant || u_size == 0.0) {
      dD_e_[j].setZero();
    } else {
      dD_e_[j] = (model_.compute_D_e(to_tensor(sigma_h), Matrix3d::Zero()) - D_e_) / h;
    }
  }
}

void ConsistentTangent::plastic_stage(const Vector6d& sigma, const VectorXd& state,
                                      const Vector6d& e, const Matrix6d& d_sigma,
                                      const StateMatrix& d_state, const Matrix6d& d_e,
                                      Stage& out) {
  plastic_terms_with_derivatives(sigma, state, d_sigma, d_state);
  const Vector6d D_e_e = D_e_ * e;
  const Vector6d D_e_b = D_e_ * b_;
  const double d = a_.dot(D_e_b) + H_;
  const double lambda = a_.dot(D_e_e) / d;
  out.Delta_sigma = D_e_e - D_e_b * lambda;
  out.Delta_state = -lambda * B_;
  out.d_Delta_state.resize(state.size(), 6);
  for (int j = 0; j < 6; ++j) {
    const Vector6d d_D_e_e = dD_e_[j] * e + D_e_ * d_e.col(j);
    const Vector6d d_D_e_b = dD_e_[j] * b_ + D_e_ * db_[j];
    const double d_numerator = da_[j].dot(D_e_e) + a_.dot(d_D_e_e);
    const double d_d = da_[j].dot(D_e_b) + a_.dot(d_D_e_b) + dH_[j];
    const double d_lambda = (d_numerator - lambda * d_d) / d;
    out.d_Delta_sigma.col(j) = d_D_e_e - d_D_e_b * lambda - D_e_b * d_lambda;
    out.d_Delta_state.col(j) = -d_lambda * B_ - lambda * dB_[j];
  }
}

void ConsistentTangent::estimate(const Vector6d& e, const Matrix6d& d_e, double& R,
                                 RowVector6d& d_R) {
  const Eigen::Index n = state_.size();
  // The error entries: the stress entry first, then one per state variable, with derivatives.
  double R_sigma;
  RowVector6d d_R_sigma;
  VectorXd error_state;
  StateMatrix d_error_state;
  double factor;  // the state entries' denominator: 2 max(|x|, s) or max(|x|, s)
  Vector6d error_sigma;
  Matrix6d d_error_sigma;
  if (model_.settings.method == "RKDP") {
    Stage* s = stages_.data();
    for (int k = 0; k < 6; ++k) {
      Vector6d sigma_k = sigma_;
      VectorXd state_k = state_;
      Matrix6d d_sigma_k = d_sigma_;
      StateMatrix d_state_k = d_state_;
      for (int j = 0; j < k; ++j) {
        const double c = DormandPrince::a[k][j];
        sigma_k += c * s[j].Delta_sigma;
        state_k += c * s[j].Delta_state;
        d_sigma_k += c * s[j].d_Delta_sigma;
        d_state_k += c * s[j].d_Delta_state;
      }
      plastic_stage(sigma_k, state_k, e, d_sigma_k, d_state_k, d_e, s[k]);
    }
    sigma_ini_ = sigma_;
    state_ini_ = state_;
    d_sigma_ini_ = d_sigma_;
    d_state_ini_ = d_state_;
    error_sigma.setZero();
    d_error_sigma.setZero();
    error_state.setZero(n);
    d_error_state.setZero(n, 6);
    for (int j = 0; j < 6; ++j) {
      const double b = DormandPrince::b[j], c = DormandPrince::e[j];
      sigma_ini_ += b * s[j].Delta_sigma;
      state_ini_ += b * s[j].Delta_state;
      d_sigma_ini_ += b * s[j].d_Delta_sigma;
      d_state_ini_ += b * s[j].d_Delta_state;
      error_sigma += c * s[j].Delta_sigma;
      d_error_sigma += c * s[j].d_Delta_sigma;
      error_state += c * s[j].Delta_state;
      d_error_state += c * s[j].d_Delta_state;
    }
    factor = 1.0;
  } else {
    Stage& first = stages_[0];
    Stage& second = stages_[1];
    plastic_stage(sigma_, state_, e, d_sigma_, d_state_, d_e, first);
    const Vector6d sigma_1 = sigma_ + first.Delta_sigma;
    const VectorXd state_1 = state_ + first.Delta_state;
    const Matrix6d d_sigma_1 = d_sigma_ + first.d_Delta_sigma;
    const StateMatrix d_state_1 = d_state_ + first.d_Delta_state;
    plastic_stage(sigma_1, state_1, e, d_sigma_1, d_state_1, d_e, second);
    sigma_ini_ = sigma_ + 0.5 * (first.Delta_sigma + second.Delta_sigma);
    state_ini_ = state_ + 0.5 * (first.Delta_state + second.Delta_state);
    d_sigma_ini_ = d_sigma_ + 0.5 * (first.d_Delta_sigma + second.d_Delta_sigma);
    d_state_ini_ = d_state_ + 0.5 * (first.d_Delta_state + second.d_Delta_state);
    error_sigma = second.Delta_sigma - first.Delta_sigma;
    d_error_sigma = second.d_Delta_sigma - first.d_Delta_sigma;
    error_state = second.Delta_state - first.Delta_state;
    d_error_state = second.d_Delta_state - first.d_Delta_state;
    factor = 2.0;
  }

  // The stress entry |E| / (c |sigma_ini|), in the tensor norm.
  const double E_norm = tensor_norm(error_sigma);
  const double sigma_norm = tensor_norm(sigma_ini_);
  R_sigma = E_norm / (factor * sigma_norm);
  for (int j = 0; j < 6; ++j) {
    const double d_E = E_norm > 0.0 ? tensor_dot(error_sigma, d_error_sigma.col(j)) / E_norm : 0.0;
    const double d_S = tensor_dot(sigma_ini_, d_sigma_ini_.col(j)) / sigma_norm;
    d_R_sigma(j) = d_E / (factor * sigma_norm) - R_sigma * d_S / sigma_norm;
  }
  // The largest entry, the first of equals, as the scheme takes it; floored at EPS.
  R = R_sigma;
  d_R = d_R_sigma;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double m = std::max(std::abs(state_ini_(i)), scales_(i));
    const double R_i = std::abs(error_state(i)) / (factor * m);
    if (std::isnan(R_i) || R_i > R) {
      R = R_i;
      for (int j = 0; j < 6; ++j) {
        d_R(j) = ratio_derivative(error_state(i), state_ini_(i), scales_(i), factor,
                                  d_error_state(i, j), d_state_ini_(i, j));
      }
    }
  }
  if (model_.settings.EPS > R) {
    R = model_.settings.EPS;
    d_R.setZero();
  }
}

ConsistentTangent::RowVector6d ConsistentTangent::yield_derivative(
    const Vector6d& sigma, const VectorXd& state, double f, const Vector6d& a,
    const Matrix6d& d_sigma, const StateMatrix& d_state) {
  RowVector6d d_f = a.transpose() * d_sigma;
  if (d_state.size() == 0 || d_state.isZero(0.0)) return d_f;
  // The yield function's derivative with respect to the state is not among the model's
  // derivatives: forward differences, one per state variable.
  const Eigen::Index n = state.size();
  const Matrix3d sigma_tensor = to_tensor(sigma);
  for (Eigen::Index i = 0; i < n; ++i) {
    if (d_state.row(i).isZero(0.0)) continue;
    VectorXd shifted = state;
    shifted(i) += tangent_difference_step * std::max(std::abs(state(i)), scales_(i));
    const double h = shifted(i) - state(i);
    const double f_state = (model_.compute_f(sigma_tensor, shifted) - f) / h;
    d_f += f_state * d_state.row(i);
  }
  return d_f;
}

void ConsistentTangent::drift(int iterations, const SolveRecord& record, size_t& fallback_index) {
  for (int iteration = 0; iteration < iterations; ++iteration) {
    if (fallback_index >= record.drift_fallback.size()) {
      throw std::logic_error("The consistent tangent's record of drift corrections is short.");
    }
    const bool fallback = record.drift_fallback[fallback_index++] != 0;
    const double f = model_.compute_f(to_tensor(sigma_), state_);
    plastic_terms_with_derivatives(sigma_, state_, d_sigma_, d_state_);
    const RowVector6d d_f = yield_derivative(sigma_, state_, f, a_, d_sigma_, d_state_);
    if (!fallback) {
      const Vector6d D_e_b = D_e_ * b_;
      const double d = a_.dot(D_e_b) + H_;
      const double lambda = -f / d;
      for (int j = 0; j < 6; ++j) {
        const Vector6d d_D_e_b = dD_e_[j] * b_ + D_e_ * db_[j];
        const double d_d = da_[j].dot(D_e_b) + a_.dot(d_D_e_b) + dH_[j];
        const double d_lambda = -(d_f(j) + lambda * d_d) / d;
        d_sigma_.col(j) += d_lambda * D_e_b + lambda * d_D_e_b;
        d_state_.col(j) += d_lambda * B_ + lambda * dB_[j];
      }
      sigma_ += lambda * D_e_b;
      state_ += lambda * B_;
    } else {
      // The stress alone along the gradient.
      const double aa = a_.dot(a_);
      const double c = -f / aa;
      for (int j = 0; j < 6; ++j) {
        const double d_c = -d_f(j) / aa + 2.0 * f * a_.dot(da_[j]) / (aa * aa);
        d_sigma_.col(j) += d_c * a_ + c * da_[j];
      }
      sigma_ += c * a_;
    }
  }
}

void ConsistentTangent::elastic_part(const Matrix3d& sigma_0, const VectorXd& state_0,
                                     const Vector6d& x, double alpha, Vector6d& sigma_e,
                                     Matrix6d& d_sigma_e, RowVector6d& d_alpha) {
  sigma_e = to_voigt(sigma_0);
  d_sigma_e.setZero();
  d_alpha.setZero();
  if (alpha <= 0.0) return;
  // The crossing keeps the yield function at zero: F(alpha x) = 0 with F(y) the yield function
  // after the elastic trial y. Its gradient g (central differences) gives
  // d alpha = -alpha g / (g . x); the same trials give the elastic tangent E at y.
  const Vector6d y = alpha * x;
  const double t = strain_difference_step(y);
  Matrix3d Delta_sigma;
  VectorXd Delta_state;
  Matrix6d E;
  RowVector6d g;
  for (int j = 0; j < 6; ++j) {
    Vector6d up = y, down = y;
    up(j) += t;
    down(j) -= t;
    model_.compute_elastic_increment(sigma_0, state_0, up, Delta_sigma, Delta_state);
    const Vector6d sigma_up = to_voigt(Delta_sigma);
    const double f_up = model_.compute_f(sigma_0 + Delta_sigma, state_0 + Delta_state);
    model_.compute_elastic_increment(sigma_0, state_0, down, Delta_sigma, Delta_state);
    const double f_down = model_.compute_f(sigma_0 + Delta_sigma, state_0 + Delta_state);
    E.col(j) = (sigma_up - to_voigt(Delta_sigma)) / (up(j) - down(j));
    g(j) = (f_up - f_down) / (up(j) - down(j));
  }
  const double g_x = g.dot(x);
  if (alpha < 1.0 && g_x != 0.0) d_alpha = -alpha * g / g_x;
  const Matrix6d d_y = x * d_alpha + alpha * Matrix6d::Identity();
  // The stress after the elastic part as the solve forms it: sigma_0 + (D_e(y) alpha) x.
  const Matrix6d D_e = model_.compute_D_e(sigma_0, to_tensor(y));
  sigma_e += (D_e * alpha) * x;
  d_sigma_e = E * d_y;
}

Matrix6d ConsistentTangent::compute(const Matrix3d& sigma_0, const VectorXd& state_0,
                                    const Vector6d& x, double alpha, const VectorXd& scales,
                                    const SolveRecord& record, const Matrix3d& sigma_final) {
  const Eigen::Index n = state_0.size();
  scales_ = scales;
  Vector6d sigma_e;
  Matrix6d d_sigma_e;
  RowVector6d d_alpha;
  elastic_part(sigma_0, state_0, x, alpha, sigma_e, d_sigma_e, d_alpha);

  const Vector6d x_p = (1.0 - alpha) * x;
  const Matrix6d d_x_p = (1.0 - alpha) * Matrix6d::Identity() - x * d_alpha;
  sigma_ = sigma_e;
  state_ = state_0;
  d_sigma_ = d_sigma_e;
  d_state_.setZero(n, 6);

  const Settings& settings = model_.settings;
  const double order = settings.method == "RKDP" ? model_.integrator.rkdp.order
                                                 : model_.integrator.modified_euler.order;
  double T = 0.0;
  RowVector6d d_T = RowVector6d::Zero();
  RowVector6d d_h = RowVector6d::Zero();
  size_t accepted_index = 0, fallback_index = 0;
  const size_t attempts = record.substep_sizes.size();
  for (size_t attempt = 0; attempt < attempts; ++attempt) {
    const double h = record.substep_sizes[attempt];
    const Vector6d e = h * x_p;
    const Matrix6d d_e = x_p * d_h + h * d_x_p;
    double R;
    RowVector6d d_R;
    estimate(e, d_e, R, d_R);
    const bool accepted = record.accepted[attempt] != 0;
    if (accepted) {
      sigma_ = sigma_ini_;
      state_ = state_ini_;
      d_sigma_ = d_sigma_ini_;
      d_state_ = d_state_ini_;
      if (accepted_index >= record.drift_iterations.size()) {
        throw std::logic_error("The consistent tangent's record of substeps is short.");
      }
      drift(record.drift_iterations[accepted_index++], record, fallback_index);
      T = T + h;
      d_T += d_h;
    }
    // The size of the next substep and its derivative, as the step-size rule forms it.
    const double q = 0.9 * std::pow(settings.STOL / R, 1.0 / order);
    const RowVector6d d_q = (-q / (order * R)) * d_R;
    double factor;
    RowVector6d d_factor = RowVector6d::Zero();
    if (accepted) {
      factor = std::min(q, 1.1);
      if (q < 1.1) d_factor = d_q;
    } else {
      factor = std::fmin(std::fmax(q, 0.1), 1.0);
      if (q > 0.1 && q < 1.0) d_factor = d_q;
    }
    // Which bound set the next size is read from the record, so that the derivative follows
    // the solve's choice even where this replay's figures differ from it in the last digits.
    if (attempt + 1 < attempts) {
      const double next = record.substep_sizes[attempt + 1];
      if (next == 1.0 - T) {
        d_h = -d_T;
      } else if (next == settings.DT_MIN) {
        d_h.setZero();
      } else {
        d_h = d_factor * h + factor * d_h;
      }
    }
  }

  // The replay must end where the solve ended; anything else is a fault of this code.
  const Vector6d end = to_voigt(sigma_final);
  if (!(tensor_norm(sigma_ - end) <= 1e-8 * std::max(tensor_norm(end), 1e-300))) {
    std::ostringstream message;
    message << "The consistent tangent's replay of the increment ended at a stress that "
               "differs from the solve's by "
            << tensor_norm(sigma_ - end) << " (stress " << tensor_norm(end) << ").";
    throw std::logic_error(message.str());
  }
  return d_sigma_;
}

}  // namespace soilstep
