#include "compiled/compiled_model.hpp"

#include <algorithm>
#include <limits>
#include <sstream>
#include <utility>

namespace soilstep {

namespace {

// Room for H_s and B_s beyond the state's length, so that a wrong length is reported with its
// true size by the engine's own length check rather than cut short here.
constexpr Eigen::Index extra_capacity = 16;

// NaN entries past the end of the state and parameters that compiled code reads: a function
// compiled without bounds checks that reads a little past the end finds a NaN, which the
// engine reports, instead of another object's memory; and an empty list is never a null
// pointer.
constexpr size_t read_padding = 8;
constexpr double padding_value = std::numeric_limits<double>::quiet_NaN();

const char* output_name(CompiledOperation operation, int64_t output) {
  switch (operation) {
    case CompiledOperation::D_e: return "compute_D_e's result";
    case CompiledOperation::f: return "compute_f's result";
    case CompiledOperation::derivatives:
      return output == 0 ? "compute_derivatives' df_dsigma_prime"
                         : "compute_derivatives' dg_dsigma_prime";
    case CompiledOperation::elastic_increment:
      return "compute_elastic_state_variable_increment's result";
    case CompiledOperation::jacobian: return "compute_derivatives_jacobian's result";
    case CompiledOperation::D_e_jacobian: return "compute_D_e_jacobian's result";
    case CompiledOperation::strain_increment:
      return "compute_strain_state_variable_increment's result";
    case CompiledOperation::loading_start: return "compute_loading_start_state's result";
  }
  return "";
}

}  // namespace

const char* operation_name(CompiledOperation operation) {
  switch (operation) {
    case CompiledOperation::D_e: return "compute_D_e";
    case CompiledOperation::f: return "compute_f";
    case CompiledOperation::derivatives: return "compute_derivatives";
    case CompiledOperation::elastic_increment: return "compute_elastic_state_variable_increment";
    case CompiledOperation::jacobian: return "compute_derivatives_jacobian";
    case CompiledOperation::D_e_jacobian: return "compute_D_e_jacobian";
    case CompiledOperation::strain_increment: return "compute_strain_state_variable_increment";
    case CompiledOperation::loading_start: return "compute_loading_start_state";
  }
  return "";
}

CompiledOperationError::CompiledOperationError(CompiledOperation operation,
                                               const Matrix3d& sigma_prime, const VectorXd& state,
                                               const VectorXd& params)
    : std::runtime_error(std::string("The compiled ") + operation_name(operation) +
                         " raised an exception."),
      operation(operation),
      sigma_prime(sigma_prime),
      state(state),
      params(params) {}

CompiledModel::CompiledModel(const CompiledOperations& operations, VectorXd params,
                             VectorXd state, std::string name)
    : Elastoplastic("none"),
      operations_(operations),
      params_(std::move(params)),
      state_(std::move(state)),
      name_(std::move(name)),
      state_copy_(static_cast<size_t>(state_.size()) + read_padding, padding_value),
      H_s_(static_cast<size_t>(state_.size() + extra_capacity)),
      B_s_(static_cast<size_t>(state_.size() + extra_capacity)) {
  if (operations_.D_e == nullptr || operations_.f == nullptr ||
      operations_.derivatives == nullptr) {
    throw std::invalid_argument(name_ + ": compute_D_e, compute_f and compute_derivatives are "
                                        "all required.");
  }
  set_model_name(name_);
  set_model_type("Elastoplastic");
  copy_params();
  fused_increment_ = true;
}

void CompiledModel::check_state_length(const VectorXd& state) const {
  if (state.size() == state_.size()) return;
  std::ostringstream message;
  message << name_ << ": " << state.size() << " state variables given, " << state_.size()
          << " expected.";
  throw std::invalid_argument(message.str());
}

void CompiledModel::set_state_variables(VectorXd state) {
  check_state_length(state);
  state_ = std::move(state);
}

void CompiledModel::set_state_variables_from(const VectorXd& state) {
  check_state_length(state);
  state_ = state;
}

VectorXd CompiledModel::get_state_variable_scales(Eigen::Index n) {
  VectorXd scales;
  get_state_variable_scales_into(n, scales);
  return scales;
}

void CompiledModel::get_state_variable_scales_into(Eigen::Index n, VectorXd& out) {
  if (scales_.size() == 0) {
    out.setConstant(n, default_state_variable_scale);
  } else if (scales_.size() == 1) {
    out.setConstant(n, scales_(0));
  } else {
    out = scales_;
  }
}

void CompiledModel::set_params(const VectorXd& params) {
  if (params.size() != params_.size()) {
    std::ostringstream message;
    message << name_ << ": " << params.size() << " parameters given, " << params_.size()
            << " expected.";
    throw std::invalid_argument(message.str());
  }
  params_ = params;
  copy_params();
}

void CompiledModel::copy_params() {
  const auto m = static_cast<size_t>(params_.size());
  if (params_copy_.size() != m + read_padding) params_copy_.assign(m + read_padding, padding_value);
  std::copy(params_.data(), params_.data() + params_.size(), params_copy_.begin());
}

const double* CompiledModel::copy_state(const VectorXd& state) {
  // The engine's states have the model's length; other lengths come only from Python calls.
  const auto n = static_cast<size_t>(state.size());
  if (state_copy_.size() != n + read_padding) state_copy_.assign(n + read_padding, padding_value);
  for (size_t i = 0; i < n; ++i) state_copy_[i] = state.data()[i];
  return state_copy_.data();
}

void CompiledModel::wrong_shape(CompiledOperation operation, const int64_t* info) const {
  std::ostringstream message;
  message << name_ << ": " << output_name(operation, info[0]) << " has shape (" << info[1];
  if (info[2] >= 0) message << ", " << info[2];
  message << (info[2] >= 0 ? ")" : ",)") << "; ";
  if (operation == CompiledOperation::jacobian) {
    message << "(" << info[3] << ", " << info[3] - 7 << ") is expected: 13 rows and 6 columns "
            << "more than the model has state variables.";
  } else if (operation == CompiledOperation::D_e_jacobian) {
    message << "(36, 12) is expected: the 36 entries of D_e by the 6 stress and the 6 "
            << "strain-increment components.";
  } else {
    message << (operation == CompiledOperation::D_e ? "(6, 6)" : "(3, 3)") << " is expected.";
  }
  throw std::runtime_error(message.str());
}

bool CompiledModel::compute_derivatives_jacobian(const Matrix3d& sigma_prime,
                                                 const VectorXd& state, Eigen::MatrixXd& J) {
  if (operations_.jacobian == nullptr) return false;
  const RowMatrix3d sigma = sigma_prime;
  const Eigen::Index n = state.size();
  const int64_t rows = 13 + n, columns = 6 + n;
  J.resize(rows, columns);
  int64_t info[4] = {0, 0, 0, rows};
  const int32_t status =
      operations_.jacobian(sigma.data(), copy_state(state), n, params_copy_.data(),
                           params_.size(), J.data(), rows, columns, info);
  if (status == raised) {
    throw CompiledOperationError(CompiledOperation::jacobian, sigma_prime, state, params_);
  }
  if (status != ok) wrong_shape(CompiledOperation::jacobian, info);
  return true;
}

bool CompiledModel::compute_D_e_jacobian(const Matrix3d& sigma_prime,
                                         const Matrix3d& Delta_epsilon, ElasticJacobian& J) {
  if (operations_.D_e_jacobian == nullptr) return false;
  const RowMatrix3d sigma = sigma_prime, strain = Delta_epsilon;
  int64_t info[4] = {0, 0, 0, 0};
  const int32_t status =
      operations_.D_e_jacobian(sigma.data(), strain.data(), copy_state(state_), state_.size(),
                               params_copy_.data(), params_.size(), J.data(), info);
  if (status == raised) {
    CompiledOperationError error(CompiledOperation::D_e_jacobian, sigma_prime, state_, params_);
    error.Delta_epsilon = Delta_epsilon;
    throw error;
  }
  if (status != ok) wrong_shape(CompiledOperation::D_e_jacobian, info);
  return true;
}

Matrix6d CompiledModel::compute_D_e(Matrix3d sigma_prime, Matrix3d Delta_epsilon) {
  Matrix6d D;
  compute_D_e_into(sigma_prime, Delta_epsilon, D);
  return D;
}

void CompiledModel::compute_D_e_into(const Matrix3d& sigma_prime, const Matrix3d& Delta_epsilon,
                                     Matrix6d& D) {
  const RowMatrix3d sigma = sigma_prime, strain = Delta_epsilon;
  int64_t info[4] = {0, 0, 0, 0};
  const int32_t status =
      operations_.D_e(sigma.data(), strain.data(), copy_state(state_), state_.size(),
                      params_copy_.data(), params_.size(), D.data(), info);
  if (status == raised) {
    CompiledOperationError error(CompiledOperation::D_e, sigma_prime, state_, params_);
    error.Delta_epsilon = Delta_epsilon;
    throw error;
  }
  if (status != ok) wrong_shape(CompiledOperation::D_e, info);
}

double CompiledModel::compute_f(Matrix3d sigma_prime, const VectorXd& state) {
  const RowMatrix3d sigma = sigma_prime;
  double f = 0.0;
  const int32_t status = operations_.f(sigma.data(), copy_state(state), state.size(),
                                       params_copy_.data(), params_.size(), &f);
  if (status != ok) throw CompiledOperationError(CompiledOperation::f, sigma_prime, state, params_);
  return f;
}

Derivatives CompiledModel::compute_derivatives(Matrix3d sigma_prime, const VectorXd& state) {
  Derivatives derivatives;
  compute_derivatives_into(sigma_prime, state, derivatives);
  return derivatives;
}

void CompiledModel::compute_derivatives_into(const Matrix3d& sigma_prime, const VectorXd& state,
                                             Derivatives& derivatives) {
  const RowMatrix3d sigma = sigma_prime;
  const int64_t capacity = state.size() + extra_capacity;
  if (static_cast<int64_t>(H_s_.size()) < capacity) {
    H_s_.resize(static_cast<size_t>(capacity));
    B_s_.resize(static_cast<size_t>(capacity));
  }
  int64_t info[4] = {0, 0, 0, 0};
  const int32_t status = operations_.derivatives(
      sigma.data(), copy_state(state), state.size(), params_copy_.data(), params_.size(),
      derivatives.df_dsigma_prime.data(), derivatives.dg_dsigma_prime.data(), H_s_.data(),
      B_s_.data(), capacity, info);
  if (status == raised) {
    throw CompiledOperationError(CompiledOperation::derivatives, sigma_prime, state, params_);
  }
  if (status != ok) wrong_shape(CompiledOperation::derivatives, info);
  // info holds the lengths of H_s and B_s; entries past the capacity were not written.
  if (info[0] > capacity) {
    std::ostringstream message;
    message << name_ << ": compute_derivatives' H_s has " << info[0]
            << " entries; a compiled model accepts at most " << capacity << ".";
    throw std::runtime_error(message.str());
  }
  derivatives.H_s = Eigen::Map<const VectorXd>(H_s_.data(), info[0]);
  derivatives.B_s.setZero(info[1]);
  derivatives.B_s.head(std::min(info[1], capacity)) =
      Eigen::Map<const VectorXd>(B_s_.data(), std::min(info[1], capacity));
}

VectorXd CompiledModel::compute_elastic_state_variable_increment(Matrix3d sigma_prime,
                                                                 const VectorXd& state,
                                                                 Vector6d Delta_epsilon_tilde) {
  VectorXd increment;
  compute_elastic_state_variable_increment_into(sigma_prime, state, Delta_epsilon_tilde,
                                                increment);
  return increment;
}

void CompiledModel::compute_elastic_state_variable_increment_into(
    const Matrix3d& sigma_prime, const VectorXd& state, const Vector6d& Delta_epsilon_tilde,
    VectorXd& increment) {
  if (operations_.elastic_increment == nullptr) {
    log_no_elastic_state_change();
    increment.setZero(state.size());
    return;
  }
  const RowMatrix3d sigma = sigma_prime;
  const int64_t capacity = state.size() + extra_capacity;
  if (static_cast<int64_t>(B_s_.size()) < capacity) B_s_.resize(static_cast<size_t>(capacity));
  int64_t info[4] = {0, 0, 0, 0};
  const int32_t status = operations_.elastic_increment(
      sigma.data(), copy_state(state), state.size(), Delta_epsilon_tilde.data(),
      params_copy_.data(), params_.size(), B_s_.data(), capacity, info);
  vector_result(CompiledOperation::elastic_increment, status, info, capacity, sigma_prime, state,
                &Delta_epsilon_tilde, increment);
}

void CompiledModel::vector_result(CompiledOperation operation, int32_t status,
                                  const int64_t* info, int64_t capacity,
                                  const Matrix3d& sigma_prime, const VectorXd& state,
                                  const Vector6d* Delta_epsilon_tilde, VectorXd& out) {
  if (status == raised) {
    CompiledOperationError error(operation, sigma_prime, state, params_);
    if (Delta_epsilon_tilde != nullptr) error.Delta_epsilon_tilde = *Delta_epsilon_tilde;
    throw error;
  }
  if (status != ok) wrong_shape(operation, info);
  // A wrong length reaches the engine's length check with its true size.
  out.setZero(info[0]);
  out.head(std::min(info[0], capacity)) =
      Eigen::Map<const VectorXd>(B_s_.data(), std::min(info[0], capacity));
}

VectorXd CompiledModel::compute_strain_state_variable_increment(Matrix3d sigma_prime,
                                                                const VectorXd& state,
                                                                Vector6d Delta_epsilon_tilde) {
  VectorXd increment;
  compute_strain_state_variable_increment_into(sigma_prime, state, Delta_epsilon_tilde,
                                               increment);
  return increment;
}

void CompiledModel::compute_strain_state_variable_increment_into(
    const Matrix3d& sigma_prime, const VectorXd& state, const Vector6d& Delta_epsilon_tilde,
    VectorXd& increment) {
  if (operations_.strain_increment == nullptr) {
    increment = Elastoplastic::compute_strain_state_variable_increment(sigma_prime, state,
                                                                       Delta_epsilon_tilde);
    return;
  }
  const RowMatrix3d sigma = sigma_prime;
  const int64_t capacity = state.size() + extra_capacity;
  if (static_cast<int64_t>(B_s_.size()) < capacity) B_s_.resize(static_cast<size_t>(capacity));
  int64_t info[4] = {0, 0, 0, 0};
  const int32_t status = operations_.strain_increment(
      sigma.data(), copy_state(state), state.size(), Delta_epsilon_tilde.data(),
      params_copy_.data(), params_.size(), B_s_.data(), capacity, info);
  vector_result(CompiledOperation::strain_increment, status, info, capacity, sigma_prime, state,
                &Delta_epsilon_tilde, increment);
}

VectorXd CompiledModel::compute_loading_start_state(Matrix3d sigma_prime, const VectorXd& state) {
  VectorXd start;
  compute_loading_start_state_into(sigma_prime, state, start);
  return start;
}

void CompiledModel::compute_loading_start_state_into(const Matrix3d& sigma_prime,
                                                     const VectorXd& state, VectorXd& start) {
  if (operations_.loading_start == nullptr) {
    start = state;
    return;
  }
  const RowMatrix3d sigma = sigma_prime;
  const int64_t capacity = state.size() + extra_capacity;
  if (static_cast<int64_t>(B_s_.size()) < capacity) B_s_.resize(static_cast<size_t>(capacity));
  int64_t info[4] = {0, 0, 0, 0};
  const int32_t status =
      operations_.loading_start(sigma.data(), copy_state(state), state.size(),
                                params_copy_.data(), params_.size(), B_s_.data(), capacity, info);
  vector_result(CompiledOperation::loading_start, status, info, capacity, sigma_prime, state,
                nullptr, start);
}

}  // namespace soilstep
