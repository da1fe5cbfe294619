/*
 * Extrapolates the unknown strains of a step from two separate records: running totals at the
 * increment ends, and strain rates at the midpoints of pieces. end feeds the first, which
 * curvature and ahead read through a cubic; both need four recorded ends, so n_ends() must be 4
 * before they are called. add feeds the second, which predict reads through a polynomial whose
 * degree grows from zero to two with the rates held. Each record is a short window, oldest entry
 * first, that shifts down by one when full.
 */
#include "element_tests/path_history.hpp"

namespace soilstep {

namespace {

// Weight of node j in the second derivative at x of the cubic through the four nodes t.
double second_derivative_weight(const std::array<double, 4>& t, int j, double x) {
  double denominator = 1.0, sum = 0.0;
  for (int k = 0; k < 4; ++k) {
    if (k == j) continue;
    denominator *= t[j] - t[k];
    // (x - a)(x - b)(x - c)'' = 2 ((x - a) + (x - b) + (x - c))
    sum += x - t[k];
  }
  // For nodes -3, -2, -1, 0 and x = 0.5, node j = 3 has denominator 3 * 2 * 1 = 6 and sum 3.5 +
  // 2.5 + 1.5 = 7.5, so its weight is 2.5.
  return 2.0 * sum / denominator;
}

// Weight of node j in the value at x of the cubic through the four nodes t.
double value_weight(const std::array<double, 4>& t, int j, double x) {
  double w = 1.0;
  for (int k = 0; k < 4; ++k) {
    if (k != j) w *= (x - t[k]) / (t[j] - t[k]);
  }
  return w;
}

}  // namespace

void PathHistory::end(double t, const VectorS& u) {
  if (has_total_) {
    total_ = total_ + u;
  } else {
    total_ = u;
    has_total_ = true;
  }
  if (n_ends_ == 4) {
    for (int i = 0; i < 3; ++i) {
      end_t_[i] = end_t_[i + 1];
      end_u_[i] = end_u_[i + 1];
    }
    n_ends_ = 3;
  }
  end_t_[n_ends_] = t;
  end_u_[n_ends_] = total_;
  ++n_ends_;
}

std::array<double, 4> PathHistory::nodes() const {
  std::array<double, 4> t{};
  // With the last end at time 0 and increments of unit length, the next increment spans 0 to 1,
  // which is why curvature evaluates at 0.5 and ahead at i / m.
  const double last = end_t_[3];
  for (int i = 0; i < 4; ++i) t[i] = end_t_[i] - last;
  return t;
}

VectorS PathHistory::curvature() const {
  const std::array<double, 4> t = nodes();
  VectorS result = second_derivative_weight(t, 0, 0.5) * end_u_[0];
  for (int j = 1; j < 4; ++j) result += second_derivative_weight(t, j, 0.5) * end_u_[j];
  return result;
}

VectorS PathHistory::ahead(int m, int i) const {
  const std::array<double, 4> t = nodes();
  const double x = static_cast<double>(i) / static_cast<double>(m);
  VectorS result = value_weight(t, 0, x) * end_u_[0];
  for (int j = 1; j < 4; ++j) result += value_weight(t, j, x) * end_u_[j];
  // The totals count from the start of the step; taking off the last one leaves the strain since
  // the last end.
  return result - end_u_[3];
}

void PathHistory::add(double t_mid, double h, const VectorS& u, const Vector6d* d) {
  if (n_rates_ == 3) {
    for (int i = 0; i < 2; ++i) {
      t_[i] = t_[i + 1];
      h_[i] = h_[i + 1];
      rate_[i] = rate_[i + 1];
    }
    n_rates_ = 2;
  }
  t_[n_rates_] = t_mid;
  h_[n_rates_] = h;
  // Dividing by the size makes pieces of different lengths comparable; h must not be zero.
  rate_[n_rates_] = u / h;
  ++n_rates_;
  has_last_ = d != nullptr;
  if (d != nullptr) last_ = *d;
}

bool PathHistory::predict(double t_mid, double h, VectorS& out) const {
  if (n_rates_ == 0) return false;
  if (n_rates_ == 1) {
    out = rate_[0] * h;
    return true;
  }
  if (n_rates_ == 2) {
    const double t0 = t_[0], t1 = t_[1];
    const VectorS& r0 = rate_[0];
    const VectorS& r1 = rate_[1];
    // Rates 2 at 0.5 and 4 at 1.5 give 4 + 2 * 0.75 / 1 = 5.5 at t_mid = 2.25, so a piece of h =
    // 0.5 gets 2.75. The midpoints must differ.
    out = (r1 + (r1 - r0) * (t_mid - t1) / (t1 - t0)) * h;
    return true;
  }
  // The quadratic through the last three rates.
  const double t0 = t_[0], t1 = t_[1], t2 = t_[2];
  // Lagrange weights, which add up to one: midpoints 0, 1, 2 and t_mid = 3 give 1, -3 and 3.
  const double l0 = (t_mid - t1) * (t_mid - t2) / ((t0 - t1) * (t0 - t2));
  const double l1 = (t_mid - t0) * (t_mid - t2) / ((t1 - t0) * (t1 - t2));
  const double l2 = (t_mid - t0) * (t_mid - t1) / ((t2 - t0) * (t2 - t1));
  out = (l0 * rate_[0] + l1 * rate_[1] + l2 * rate_[2]) * h;
  return true;
}

}  // namespace soilstep
