#include "tangent/consistent_tangent.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "elastoplastic/elastoplastic.hpp"
#include "integrators/rkdp.hpp"
#include "model/voigt.hpp"
#include "tangent/elastic_tangent.hpp"

namespace soilstep {

namespace {

using RowVector6d = Eigen::Matrix<double, 1, 6>;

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

// base + sum over j < k of w[j] x(j), in one pass over the entries: the same sums in the same
// order as adding the terms one at a time, without reading and writing `out` once per term.
template <class M, class X>
void add_weighted(const M& base, const double* w, int k, X&& x, M& out) {
  switch (k) {
    case 0: out = base; break;
    case 1: out = base + w[0] * x(0); break;
    case 2: out = base + w[0] * x(0) + w[1] * x(1); break;
    case 3: out = base + w[0] * x(0) + w[1] * x(1) + w[2] * x(2); break;
    case 4: out = base + w[0] * x(0) + w[1] * x(1) + w[2] * x(2) + w[3] * x(3); break;
    default:
      out = base + w[0] * x(0) + w[1] * x(1) + w[2] * x(2) + w[3] * x(3) + w[4] * x(4);
      break;
  }
}

// The fifth-order weights of the stages that have one (the second's is zero: it enters
// through the later stages only), and those stages.
constexpr double rkdp_weights[5] = {DormandPrince::b[0], DormandPrince::b[2], DormandPrince::b[3],
                                    DormandPrince::b[4], DormandPrince::b[5]};
constexpr int rkdp_weighted[5] = {0, 2, 3, 4, 5};
static_assert(DormandPrince::b[1] == 0.0, "the second stage's weight is zero");

[[noreturn]] void short_record(const char* what) {
  throw std::logic_error(std::string("The consistent tangent's record of ") + what +
                         " is short.");
}

}  // namespace

template <int K>
bool ConsistentTangent<K>::D_e_constant_at(const Matrix3d& sigma, const Matrix6d& D_e) {
  // An elastic matrix that does not change along a probe direction is taken as independent of
  // the stress here, which saves its differences (linear elasticity). The answer holds for
  // the next points whose matrix is the same to the last bit.
  if (probed_valid_ && (D_e_pattern_.same(probed_pattern_) || D_e == probed_D_e_)) {
    return probed_constant_;
  }
  const Vector6d s = to_voigt(sigma);
  const Vector6d probe = probe_direction();
  const double step =
      tangent_difference_step * std::max(tensor_norm(s), 1.0) / tensor_norm(probe);
  probed_constant_ = model_.compute_D_e(to_tensor(s + step * probe), Matrix3d::Zero()) == D_e;
  probed_D_e_ = D_e;
  probed_pattern_ = D_e_pattern_;
  probed_valid_ = true;
  return probed_constant_;
}

template <int K>
typename ConsistentTangent<K>::Jac ConsistentTangent<K>::elastic_change_times(
    const Vector6d& v, const Jac& d_sigma) const {
  // Column c of G is (dD_e/dsigma_c) v: the stress column c of J_e_ holds that derivative's
  // entries row by row.
  Matrix6d G;
  for (int c = 0; c < 6; ++c) {
    const Eigen::Map<const Eigen::Matrix<double, 6, 6, Eigen::RowMajor>> change(
        J_e_.col(c).data());
    G.col(c).noalias() = change * v;
  }
  Jac result;
  result.noalias() = G * d_sigma;
  return result;
}

template <int K>
void ConsistentTangent<K>::terms_with_derivatives(const TermsRecord& terms, const double* point,
                                                  const Jac& d_sigma, const StateJac& d_state) {
  const Eigen::Index n = n_;
  D_e_ = &terms.D_e;  // the record outlives the replay: no copy
  D_e_pattern_.set(*D_e_);
  a_ = terms.a;
  b_ = terms.b;
  H_ = terms.H;
  state_at_ = Eigen::Map<const VectorXd>(point, n);
  B_ = Eigen::Map<const VectorXd>(point + n, n);
  const Vector6d sigma = to_voigt(terms.sigma_prime);
  const double step = tangent_difference_step;
  // The model's Jacobian of its elastic matrix where it gives one; else differences of
  // compute_D_e, unless the matrix does not change along a probe direction.
  const bool D_e_analytic =
      model_.compute_D_e_jacobian(terms.sigma_prime, Matrix3d::Zero(), J_e_);
  const bool D_e_constant = !D_e_analytic && D_e_constant_at(terms.sigma_prime, *D_e_);

  // The model's own Jacobian of its derivatives where it gives one: the directional
  // derivatives of a, b, H and B_s are then one product.
  const bool analytic = model_.compute_derivatives_jacobian(terms.sigma_prime, state_at_, J_);
  // The size of the point, for the steps of differences, where any are taken.
  const double sigma_size =
      analytic && (D_e_analytic || D_e_constant) ? 0.0 : tensor_norm(sigma);
  associated_ = false;
  if (analytic) {
    if (J_.rows() != 13 + n || J_.cols() != 6 + n) {
      std::ostringstream message;
      message << "compute_derivatives_jacobian returned an array of shape (" << J_.rows() << ", "
              << J_.cols() << "); (" << 13 + n << ", " << 6 + n << ") is expected: 13 rows "
              << "and 6 columns more than the model has state variables.";
      throw std::invalid_argument(message.str());
    }
    // Fixed-size views of the blocks of a and b by the stress, so that their products are of
    // fixed size without copying them; the few state variables come in as rank-one updates.
    using Block6 = Eigen::Map<const Matrix6d, 0, Eigen::OuterStride<>>;
    const Eigen::OuterStride<> stride(J_.rows());
    const Block6 J_a(J_.data(), stride), J_b(J_.data() + 6, stride);
    // The row of H is copied: its products then sum as those of a contiguous row do.
    const RowVector6d J_H = J_.block<1, 6>(12, 0);
    // Associated flow: b and its Jacobian are a's, and so are their changes.
    bool associated = a_ == b_;
    for (Eigen::Index c = 0; associated && c < J_.cols(); ++c) {
      const double* column = J_.col(c).data();
      associated = std::equal(column, column + 6, column + 6);
    }
    // Terms with a factor of zero add nothing and are left out: parts of the Jacobian that
    // vanish (a hardening sum or a B_s that does not move with the stress, gradients that do
    // not move with a state variable) and state variables that no carried direction changes.
    DA_.noalias() = J_a * d_sigma;
    if (!associated) DB_.noalias() = J_b * d_sigma;
    if (J_H.isZero(0.0)) {
      dH_.setZero();
    } else {
      dH_.noalias() = J_H * d_sigma;
    }
    dBs_.resize(n, K);
    for (Eigen::Index i = 0; i < n; ++i) {
      const Row change = d_state.row(i);
      if (!change.isZero(0.0)) {
        const auto J_a_i = J_.block<6, 1>(0, 6 + i), J_b_i = J_.block<6, 1>(6, 6 + i);
        if (!J_a_i.isZero(0.0)) DA_.noalias() += J_a_i * change;
        if (!associated && !J_b_i.isZero(0.0)) DB_.noalias() += J_b_i * change;
        if (J_(12, 6 + i) != 0.0) dH_ += J_(12, 6 + i) * change;
      }
      const RowVector6d J_B_i = J_.block<1, 6>(13 + i, 0);
      Row row;
      if (J_B_i.isZero(0.0)) {
        row.setZero();
      } else {
        row.noalias() = J_B_i * d_sigma;
      }
      for (Eigen::Index k = 0; k < n; ++k) {
        if (J_(13 + i, 6 + k) != 0.0) row += J_(13 + i, 6 + k) * d_state.row(k);
      }
      dBs_.row(i) = row;
    }
    associated_ = associated;  // DB() is then DA_ itself
  }

  D_e_varies_ = false;
  D_e_from_jacobian_ = false;
  if (D_e_analytic && !J_e_.leftCols<6>().isZero(0.0)) {
    dD_e_b_ = elastic_change_times(b_, d_sigma);
    D_e_varies_ = D_e_from_jacobian_ = true;
  }
  for (int j = 0; j < K && !D_e_constant && !D_e_analytic; ++j) {
    const Vector6d u = d_sigma.col(j);
    const double u_size = tensor_norm(u);
    if (!D_e_constant && u_size > 0.0) {
      const double h = step * (sigma_size > 0.0 ? sigma_size : 1e-6 * u_size) / u_size;
      dD_e_[j] = (model_.compute_D_e(to_tensor(sigma + h * u), Matrix3d::Zero()) - *D_e_) / h;
      D_e_varies_ = true;
    } else {
      dD_e_[j].setZero();
    }
  }
  if (analytic) return;
  dBs_.setZero(n, K);
  for (int j = 0; j < K; ++j) {
    const Vector6d u = d_sigma.col(j);
    // The size of the direction relative to the point, entry by entry for the state.
    double relative = tensor_norm(u) / (sigma_size > 0.0 ? sigma_size : 1e-6 * tensor_norm(u));
    for (Eigen::Index i = 0; i < n; ++i) {
      relative = std::max(relative, std::abs(d_state(i, j)) /
                                        std::max(std::abs(state_at_(i)), scales_(i)));
    }
    if (!(relative > 0.0) || !std::isfinite(relative)) {
      DA_.col(j).setZero();
      DB_.col(j).setZero();
      dH_(j) = 0.0;
      continue;
    }
    const double h = step / relative;
    state_h_ = state_at_ + h * d_state.col(j);
    const Derivatives derivatives = model_.compute_derivatives(to_tensor(sigma + h * u), state_h_);
    if (derivatives.B_s.size() != n) {
      std::ostringstream message;
      message << "B_s has " << derivatives.B_s.size() << " entries but the model has " << n
              << " state variables.";
      throw std::invalid_argument(message.str());
    }
    DA_.col(j) = (to_voigt(derivatives.df_dsigma_prime) - a_) / h;
    DB_.col(j) = (to_voigt(derivatives.dg_dsigma_prime) - b_) / h;
    dH_(j) = (derivatives.H_s.sum() - H_) / h;
    dBs_.col(j) = (derivatives.B_s - B_) / h;
  }
}

template <int K>
void ConsistentTangent<K>::plastic_stage(size_t k, const Vector6d& e, const Jac& d_sigma,
                                         const StateJac& d_state, const Jac& d_e, Stage& out) {
  if (k >= record_->stages.size()) short_record("plastic increments");
  const size_t width = static_cast<size_t>(2 * n_);
  terms_with_derivatives(record_->stages[k], record_->stage_states.data() + k * width, d_sigma,
                         d_state);
  // The increment is linear in e; its change with the start comes through the terms. All the
  // directions at once, as products of fixed size.
  Vector6d D_e_e, D_e_b;
  D_e_times(e, D_e_e);
  D_e_times(b_, D_e_b);
  const double d = a_.dot(D_e_b) + H_;
  const double lambda = a_.dot(D_e_e) / d;
  out.Delta_sigma = D_e_e - D_e_b * lambda;
  out.Delta_state = -lambda * B_;
  // The stages of a substep share its strain (estimate forgets the product at each substep)
  // and, with a constant elastic matrix, D_e: its product with the strain's derivative is
  // then formed once a substep.
  if (!(D_e_e_valid_ && (D_e_pattern_.same(D_e_e_pattern_) || *D_e_ == D_e_e_matrix_))) {
    D_e_times(d_e, D_e_e_product_);
    D_e_e_matrix_ = *D_e_;
    D_e_e_pattern_ = D_e_pattern_;
    D_e_e_valid_ = true;
  }
  // With an elastic matrix that does not change, the product is the derivative itself.
  Jac changed_D_e_e;
  const Jac& d_D_e_e = D_e_from_jacobian_ || D_e_varies_ ? changed_D_e_e : D_e_e_product_;
  Jac d_D_e_b;
  D_e_times(DB(), d_D_e_b);
  if (D_e_from_jacobian_) {
    changed_D_e_e = D_e_e_product_ + elastic_change_times(e, d_sigma);
    d_D_e_b += dD_e_b_;
  } else if (D_e_varies_) {
    changed_D_e_e = D_e_e_product_;
    for (int j = 0; j < K; ++j) {
      changed_D_e_e.col(j) += dD_e_[j] * e;
      d_D_e_b.col(j) += dD_e_[j] * b_;
    }
  }
  const Row d_numerator = D_e_e.transpose() * DA_ + a_.transpose() * d_D_e_e;
  const Row d_d = D_e_b.transpose() * DA_ + a_.transpose() * d_D_e_b + dH_;
  const Row d_lambda = (d_numerator - lambda * d_d) / d;
  out.d_Delta_sigma = d_D_e_e - lambda * d_D_e_b - D_e_b * d_lambda;
  // Row by row: as one expression, the product of the dynamic-size B_s with a row would be
  // formed in heap temporaries (of -B_s and of the product) at every stage.
  out.d_Delta_state.resize(n_, K);
  for (Eigen::Index i = 0; i < n_; ++i) {
    out.d_Delta_state.row(i) = (-B_(i)) * d_lambda - lambda * dBs_.row(i);
  }
  if (follows_strain_) {
    // The state that follows the strain moves with the stage's own strain, at its start.
    strain_state_term(record_->stages[k].sigma_prime, state_at_, e, d_sigma, d_state, d_e);
    out.Delta_state += strain_value_;
    out.d_Delta_state += d_strain_value_;
  }
}

template <int K>
double ConsistentTangent<K>::central_step(const Vector6d& sigma, const VectorXd& state,
                                          const Vector6d* e, const Vector6d& d_sigma,
                                          const Eigen::Ref<const VectorXd>& d_state,
                                          const Vector6d* d_e) const {
  static const double cube_root = std::cbrt(std::numeric_limits<double>::epsilon());
  // The largest change of an argument relative to its size, entry by entry for the state.
  const double sigma_size = tensor_norm(sigma);
  const double u_size = tensor_norm(d_sigma);
  double relative = u_size > 0.0 ? u_size / (sigma_size > 0.0 ? sigma_size : 1e-6 * u_size) : 0.0;
  for (Eigen::Index i = 0; i < state.size(); ++i) {
    relative = std::max(relative, std::abs(d_state(i)) / std::max(std::abs(state(i)), scales_(i)));
  }
  if (e != nullptr) {
    const double e_size = e->cwiseAbs().maxCoeff();
    const double de_size = d_e->cwiseAbs().maxCoeff();
    if (de_size > 0.0) relative = std::max(relative, de_size / (e_size > 0.0 ? e_size : de_size));
  }
  if (!(relative > 0.0) || !std::isfinite(relative)) return 0.0;
  return cube_root / relative;
}

template <int K>
void ConsistentTangent<K>::strain_state_term(const Matrix3d& sigma, const VectorXd& state,
                                             const Vector6d& e, const Jac& d_sigma,
                                             const StateJac& d_state, const Jac& d_e) {
  // The point is copied: the model's operation may be handed the carried state itself.
  strain_point_ = state;
  model_.compute_strain_state_variable_increment_into(sigma, strain_point_, e, strain_value_);
  if (strain_value_.size() != n_) {
    std::ostringstream message;
    message << "The strain state variable increment has " << strain_value_.size()
            << " entries but the model has " << n_ << " state variables.";
    throw std::invalid_argument(message.str());
  }
  d_strain_value_.setZero(n_, K);
  const Vector6d s = to_voigt(sigma);
  for (int j = 0; j < K; ++j) {
    const Vector6d u = d_sigma.col(j), v = d_e.col(j);
    const auto w = d_state.col(j);  // a view: no vector is made per direction
    const double h = central_step(s, strain_point_, &e, u, w, &v);
    if (h == 0.0) continue;
    probe_state_ = strain_point_ + h * w;
    model_.compute_strain_state_variable_increment_into(to_tensor(s + h * u), probe_state_,
                                                        e + h * v, strain_up_);
    probe_state_ = strain_point_ - h * w;
    model_.compute_strain_state_variable_increment_into(to_tensor(s - h * u), probe_state_,
                                                        e - h * v, strain_down_);
    d_strain_value_.col(j) = (strain_up_ - strain_down_) / (2.0 * h);
  }
}

template <int K>
void ConsistentTangent<K>::loading_start() {
  const Matrix3d sigma = to_tensor(sigma_);
  strain_point_ = state_;
  model_.compute_loading_start_state_into(sigma, strain_point_, state_);
  if (state_.size() != n_) {
    std::ostringstream message;
    message << "The loading start state has " << state_.size() << " entries but the model has "
            << n_ << " state variables.";
    throw std::invalid_argument(message.str());
  }
  StateJac& d_start = d_start_;
  d_start.setZero(n_, K);
  for (int j = 0; j < K; ++j) {
    const Vector6d u = d_sigma_.col(j);
    const auto w = d_state_.col(j);
    const double h = central_step(sigma_, strain_point_, nullptr, u, w, nullptr);
    if (h == 0.0) continue;
    probe_state_ = strain_point_ + h * w;
    model_.compute_loading_start_state_into(to_tensor(sigma_ + h * u), probe_state_, strain_up_);
    probe_state_ = strain_point_ - h * w;
    model_.compute_loading_start_state_into(to_tensor(sigma_ - h * u), probe_state_,
                                            strain_down_);
    d_start.col(j) = (strain_up_ - strain_down_) / (2.0 * h);
  }
  d_state_ = d_start;
}

template <int K>
void ConsistentTangent<K>::estimate(const Vector6d& e, const Jac& d_e, double& R, Row& d_R,
                                    bool error_derivative) {
  const Eigen::Index n = n_;
  double factor;  // the state entries' denominator: 2 max(|x|, s) or max(|x|, s)
  D_e_e_valid_ = false;  // a new substep: a new strain derivative
  if (rkdp_) {
    Stage* s = stages_.data();
    // Each stage starts where the earlier ones lead; its terms there are in the record. The
    // first starts at the substep's start.
    plastic_stage(next_stage_++, e, d_sigma_, d_state_, d_e, s[0]);
    for (int k = 1; k < 6; ++k) {
      const double* a = DormandPrince::a[k];
      add_weighted(d_sigma_, a, k, [s](int j) -> const Jac& { return s[j].d_Delta_sigma; },
                   d_sigma_k_);
      add_weighted(d_state_, a, k, [s](int j) -> const StateJac& { return s[j].d_Delta_state; },
                   d_state_k_);
      plastic_stage(next_stage_++, e, d_sigma_k_, d_state_k_, d_e, s[k]);
    }
    // The error estimate is formed only where its derivative is asked for.
    const auto stage = [s](int j) -> const Stage& { return s[rkdp_weighted[j]]; };
    const double* b = rkdp_weights;
    add_weighted(sigma_, b, 5, [&](int j) -> const Vector6d& { return stage(j).Delta_sigma; },
                 sigma_ini_);
    add_weighted(state_, b, 5, [&](int j) -> const VectorXd& { return stage(j).Delta_state; },
                 state_ini_);
    add_weighted(d_sigma_, b, 5, [&](int j) -> const Jac& { return stage(j).d_Delta_sigma; },
                 d_sigma_ini_);
    add_weighted(d_state_, b, 5,
                 [&](int j) -> const StateJac& { return stage(j).d_Delta_state; }, d_state_ini_);
    if (error_derivative) {
      error_sigma_.setZero();
      d_error_sigma_.setZero();
      error_state_.setZero(n);
      d_error_state_.setZero(n, K);
      for (int j = 0; j < 6; ++j) {
        const double c = DormandPrince::e[j];
        if (c == 0.0) continue;
        error_sigma_ += c * s[j].Delta_sigma;
        d_error_sigma_ += c * s[j].d_Delta_sigma;
        error_state_ += c * s[j].Delta_state;
        d_error_state_ += c * s[j].d_Delta_state;
      }
    }
    factor = 1.0;
  } else {
    Stage& first = stages_[0];
    Stage& second = stages_[1];
    plastic_stage(next_stage_++, e, d_sigma_, d_state_, d_e, first);
    d_sigma_k_ = d_sigma_ + first.d_Delta_sigma;
    d_state_k_ = d_state_ + first.d_Delta_state;
    plastic_stage(next_stage_++, e, d_sigma_k_, d_state_k_, d_e, second);
    sigma_ini_ = sigma_ + 0.5 * (first.Delta_sigma + second.Delta_sigma);
    state_ini_ = state_ + 0.5 * (first.Delta_state + second.Delta_state);
    d_sigma_ini_ = d_sigma_ + 0.5 * (first.d_Delta_sigma + second.d_Delta_sigma);
    d_state_ini_ = d_state_ + 0.5 * (first.d_Delta_state + second.d_Delta_state);
    error_sigma_ = second.Delta_sigma - first.Delta_sigma;
    d_error_sigma_ = second.d_Delta_sigma - first.d_Delta_sigma;
    error_state_ = second.Delta_state - first.Delta_state;
    d_error_state_ = second.d_Delta_state - first.d_Delta_state;
    factor = 2.0;
  }

  if (!error_derivative) return;
  // The stress entry |E| / (c |sigma_ini|), in the tensor norm.
  const double E_norm = tensor_norm(error_sigma_);
  const double sigma_norm = tensor_norm(sigma_ini_);
  R = E_norm / (factor * sigma_norm);
  for (int j = 0; j < K; ++j) {
    const double d_E =
        E_norm > 0.0 ? tensor_dot(error_sigma_, d_error_sigma_.col(j)) / E_norm : 0.0;
    const double d_S = tensor_dot(sigma_ini_, d_sigma_ini_.col(j)) / sigma_norm;
    d_R(j) = d_E / (factor * sigma_norm) - R * d_S / sigma_norm;
  }
  // The largest entry, the first of equals, as the scheme takes it; floored at EPS.
  for (Eigen::Index i = 0; i < n; ++i) {
    const double m = std::max(std::abs(state_ini_(i)), scales_(i));
    const double R_i = std::abs(error_state_(i)) / (factor * m);
    if (std::isnan(R_i) || R_i > R) {
      R = R_i;
      for (int j = 0; j < K; ++j) {
        d_R(j) = ratio_derivative(error_state_(i), state_ini_(i), scales_(i), factor,
                                  d_error_state_(i, j), d_state_ini_(i, j));
      }
    }
  }
  if (model_.settings.EPS > R) {
    R = model_.settings.EPS;
    d_R.setZero();
  }
}

template <int K>
typename ConsistentTangent<K>::Row ConsistentTangent<K>::yield_derivative(
    const Matrix3d& sigma, const double* state, double f, const Vector6d& a, const Jac& d_sigma,
    const StateJac& d_state) {
  Row d_f = a.transpose() * d_sigma;
  if (d_state.size() == 0 || d_state.isZero(0.0)) return d_f;
  // The yield function's derivative with respect to the state is not among the model's
  // derivatives: forward differences, one per state variable.
  state_h_ = Eigen::Map<const VectorXd>(state, n_);
  for (Eigen::Index i = 0; i < n_; ++i) {
    if (d_state.row(i).isZero(0.0)) continue;
    const double base = state_h_(i);
    state_h_(i) += tangent_difference_step * std::max(std::abs(base), scales_(i));
    const double h = state_h_(i) - base;
    const double f_state = (model_.compute_f(sigma, state_h_) - f) / h;
    state_h_(i) = base;
    d_f += f_state * d_state.row(i);
  }
  return d_f;
}

template <int K>
void ConsistentTangent<K>::drift(int iterations, const SolveRecord& record) {
  const size_t width = static_cast<size_t>(2 * n_);
  for (int iteration = 0; iteration < iterations; ++iteration) {
    if (next_fallback_ >= record.drift_fallback.size()) short_record("drift corrections");
    if (next_correction_ >= record.corrections.size()) short_record("drift corrections");
    const bool fallback = record.drift_fallback[next_fallback_++] != 0;
    const size_t c = next_correction_++;
    const TermsRecord& terms = record.corrections[c];
    const double* point = record.correction_states.data() + c * width;
    const double f = terms.f;
    terms_with_derivatives(terms, point, d_sigma_, d_state_);
    const Row d_f = yield_derivative(terms.sigma_prime, point, f, a_, d_sigma_, d_state_);
    if (!fallback) {
      Vector6d D_e_b;
      D_e_times(b_, D_e_b);
      const double d = a_.dot(D_e_b) + H_;
      const double lambda = -f / d;
      Jac d_D_e_b;
      D_e_times(DB(), d_D_e_b);
      if (D_e_from_jacobian_) {
        d_D_e_b += dD_e_b_;
      } else if (D_e_varies_) {
        for (int j = 0; j < K; ++j) d_D_e_b.col(j) += dD_e_[j] * b_;
      }
      const Row d_d = D_e_b.transpose() * DA_ + a_.transpose() * d_D_e_b + dH_;
      const Row d_lambda = -(d_f + lambda * d_d) / d;
      d_sigma_ += D_e_b * d_lambda + lambda * d_D_e_b;
      for (Eigen::Index i = 0; i < n_; ++i) {  // row by row, as in plastic_stage
        d_state_.row(i) += B_(i) * d_lambda + lambda * dBs_.row(i);
      }
      sigma_ += lambda * D_e_b;
      state_ += lambda * B_;
    } else {
      // The stress alone along the gradient.
      const double aa = a_.dot(a_);
      const double c_value = -f / aa;
      const Row d_c = -d_f / aa + (2.0 * f / (aa * aa)) * (a_.transpose() * DA_);
      d_sigma_ += a_ * d_c + c_value * DA_;
      sigma_ += c_value * a_;
    }
  }
}

template <int K>
void ConsistentTangent<K>::elastic_part(const Matrix3d& sigma_0, const VectorXd& state_0,
                                        const Vector6d& x, double alpha, Vector6d& sigma_e,
                                        Jac& d_sigma_e, Row& d_alpha) {
  sigma_e = to_voigt(sigma_0);
  d_sigma_e.setZero();
  d_alpha.setZero();
  if (alpha <= 0.0) return;
  // The crossing keeps the yield function at zero: F(alpha x) = 0 with F(y) the yield function
  // after the elastic trial y. Its gradient g gives d alpha = -alpha g / (g . x), and the
  // elastic tangent E of the trial gives the stress's change.
  const Vector6d y = alpha * x;
  const Matrix6d D_e = model_.compute_D_e(sigma_0, to_tensor(y));
  Matrix6d E;
  RowVector6d g;
  // The trial's stress does not depend on the state; where the state moves in it only with
  // the strain (not through compute_elastic_state_variable_increment), the stress's tangent
  // can still be exact, and the state's share of g is added below.
  const bool state_unchanged = !model_.changes_state_elastically();
  bool exact = false;
  if (state_unchanged && model_.compute_D_e_jacobian(sigma_0, to_tensor(y), J_e_)) {
    // The trial is sigma_0 + D_e(y) y with the state unchanged: E from the model's Jacobian of
    // D_e, and g = a^T E with a at the trial's end.
    E = elastic_increment_tangent(D_e, J_e_, y);
    exact = true;
  } else if (state_unchanged &&
             model_.compute_D_e(sigma_0, to_tensor(y + strain_difference_step(y) *
                                                       probe_direction())) == D_e) {
    // A linear elastic matrix is its own tangent.
    E = D_e;
    exact = true;
  }
  if (exact && !model_.follows_strain()) {
    model_.compute_derivatives_into(sigma_0 + to_tensor(D_e * y), state_0, at_trial_);
    g = to_voigt(at_trial_.df_dsigma_prime).transpose() * E;
  } else if (exact) {
    // g = a^T E + (df/dstate)(ds/dy), s the strain-following increment over the trial y:
    // central differences of s in y, forward differences of f in the state at the trial.
    const Matrix3d sigma_trial = sigma_0 + to_tensor(D_e * y);
    model_.compute_strain_state_variable_increment_into(sigma_0, state_0, y, strain_value_);
    state_at_ = state_0 + strain_value_;
    model_.compute_derivatives_into(sigma_trial, state_at_, at_trial_);
    g = to_voigt(at_trial_.df_dsigma_prime).transpose() * E;
    const double t = strain_difference_step(y);
    Eigen::MatrixXd ds_dy(n_, 6);
    for (int j = 0; j < 6; ++j) {
      Vector6d up = y, down = y;
      up(j) += t;
      down(j) -= t;
      model_.compute_strain_state_variable_increment_into(sigma_0, state_0, up, strain_up_);
      model_.compute_strain_state_variable_increment_into(sigma_0, state_0, down, strain_down_);
      ds_dy.col(j) = (strain_up_ - strain_down_) / (up(j) - down(j));
    }
    const double f_trial = model_.compute_f(sigma_trial, state_at_);
    for (Eigen::Index i = 0; i < n_; ++i) {
      if (ds_dy.row(i).isZero(0.0)) continue;
      state_h_ = state_at_;
      state_h_(i) += tangent_difference_step * std::max(std::abs(state_at_(i)), scales_(i));
      const double f_state = (model_.compute_f(sigma_trial, state_h_) - f_trial) /
                             (state_h_(i) - state_at_(i));
      g += f_state * ds_dy.row(i);
    }
  } else {
    const double t = strain_difference_step(y);
    // Central differences of the trial and of the yield function after it.
    Matrix3d Delta_sigma;
    VectorXd Delta_state;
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
  }
  const double g_x = g.dot(x);
  if (alpha < 1.0 && g_x != 0.0) d_alpha = (-alpha / g_x) * (g * S_);
  const Jac d_y = x * d_alpha + alpha * S_;
  // The stress after the elastic part as the solve forms it: sigma_0 + (D_e(y) alpha) x.
  sigma_e += (D_e * alpha) * x;
  d_sigma_e = E * d_y;
}

template <int K>
typename ConsistentTangent<K>::Jac ConsistentTangent<K>::compute(
    const Matrix3d& sigma_0, const VectorXd& state_0, const Vector6d& x, double alpha,
    const VectorXd& scales, const SolveRecord& record, const Matrix3d& sigma_final,
    const Jac& directions) {
  n_ = state_0.size();
  S_ = directions;
  record_ = &record;
  probed_valid_ = false;
  D_e_e_valid_ = false;
  next_stage_ = next_correction_ = next_fallback_ = 0;
  scales_ = scales;
  Vector6d sigma_e;
  Jac d_sigma_e;
  Row d_alpha;
  elastic_part(sigma_0, state_0, x, alpha, sigma_e, d_sigma_e, d_alpha);

  const Vector6d x_p = (1.0 - alpha) * x;
  const Jac d_x_p = (1.0 - alpha) * S_ - x * d_alpha;
  sigma_ = sigma_e;
  state_ = state_0;
  d_sigma_ = d_sigma_e;
  d_state_.setZero(n_, K);
  follows_strain_ = model_.follows_strain();
  if (follows_strain_ && alpha > 0.0) {
    // Over the elastic part alpha x, from the start stress and state, as the solve adds it.
    const Jac d_y = x * d_alpha + alpha * S_;
    strain_state_term(sigma_0, state_0, alpha * x, Jac::Zero(), StateJac::Zero(n_, K), d_y);
    state_ += strain_value_;
    d_state_ = d_strain_value_;
  }
  if (alpha < 1.0 && model_.restarts_loading()) loading_start();

  const Settings& settings = model_.settings;
  rkdp_ = settings.method == "RKDP";  // once an increment rather than once a substep
  const double order =
      rkdp_ ? model_.integrator.rkdp.order : model_.integrator.modified_euler.order;
  double T = 0.0;
  Row d_T = Row::Zero();
  Row d_h = Row::Zero();
  size_t accepted_index = 0;
  const size_t attempts = record.substep_sizes.size();
  // Held sizes do not move with the strain: a rejected attempt then changes nothing the
  // tangent carries, and the error measure's derivative is not needed.
  const bool held = record.sizes_held;
  const size_t stages_per_attempt = rkdp_ ? 6 : 2;
  for (size_t attempt = 0; attempt < attempts; ++attempt) {
    const bool accepted = record.accepted[attempt] != 0;
    if (held && !accepted) {
      next_stage_ += stages_per_attempt;
      continue;
    }
    const double h = record.substep_sizes[attempt];
    const Vector6d e = h * x_p;
    const Jac d_e = x_p * d_h + h * d_x_p;
    double R;
    Row d_R;
    estimate(e, d_e, R, d_R, !held);
    if (accepted) {
      sigma_ = sigma_ini_;
      state_ = state_ini_;
      d_sigma_ = d_sigma_ini_;
      d_state_ = d_state_ini_;
      if (accepted_index >= record.drift_iterations.size()) short_record("substeps");
      drift(record.drift_iterations[accepted_index++], record);
      T = T + h;
      d_T += d_h;
    }
    if (held) continue;
    // The size of the next substep and its derivative, as the step-size rule forms it.
    const double q = 0.9 * std::pow(settings.STOL / R, 1.0 / order);
    const Row d_q = (-q / (order * R)) * d_R;
    double factor;
    Row d_factor = Row::Zero();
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
  if (!(tensor_norm(sigma_ - end) <= 1e-8 * std::max(tensor_norm(end), 1e-300)) ||
      next_stage_ != record.stages.size() || next_correction_ != record.corrections.size()) {
    std::ostringstream message;
    message << "The consistent tangent's replay of the increment ended at a stress that "
               "differs from the solve's by "
            << tensor_norm(sigma_ - end) << " (stress " << tensor_norm(end) << "), after "
            << next_stage_ << " of " << record.stages.size() << " recorded stages.";
    throw std::logic_error(message.str());
  }
  return d_sigma_;
}

// Every strain direction, or the three in-plane ones of plane strain.
template class ConsistentTangent<6>;
template class ConsistentTangent<3>;

}  // namespace soilstep
