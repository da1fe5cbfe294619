#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "elastoplastic/elastoplastic.hpp"

namespace soilstep {

/// Native forms of a model's operations, as compiled from Python functions. Matrices given to
/// them are row-major arrays, matrices they write column-major ones (Eigen's order, so that
/// the engine reads them where they lie); `n` is the number of state variables and `m` of
/// parameters. Each returns
/// a status (see CompiledStatus) and writes its results through the output pointers. `state`
/// in compute_D_e is the model's stored state (that of the start of the increment).
struct CompiledOperations {
  using D_e_function = int32_t (*)(const double* sigma_prime, const double* Delta_epsilon,
                                   const double* state, int64_t n, const double* params,
                                   int64_t m, double* D_e, int64_t* info);
  using f_function = int32_t (*)(const double* sigma_prime, const double* state, int64_t n,
                                 const double* params, int64_t m, double* f);
  using derivatives_function = int32_t (*)(const double* sigma_prime, const double* state,
                                           int64_t n, const double* params, int64_t m,
                                           double* df_dsigma_prime, double* dg_dsigma_prime,
                                           double* H_s, double* B_s, int64_t capacity,
                                           int64_t* info);
  using elastic_increment_function = int32_t (*)(const double* sigma_prime, const double* state,
                                                 int64_t n, const double* Delta_epsilon_tilde,
                                                 const double* params, int64_t m,
                                                 double* Delta_state, int64_t capacity,
                                                 int64_t* info);

  using jacobian_function = int32_t (*)(const double* sigma_prime, const double* state,
                                        int64_t n, const double* params, int64_t m, double* J,
                                        int64_t rows, int64_t columns, int64_t* info);
  /// As D_e_function, writing the 36 by 12 Jacobian of D_e.
  using D_e_jacobian_function = D_e_function;
  /// As elastic_increment_function, writing the increment of the state variables that follow
  /// the strain.
  using strain_increment_function = elastic_increment_function;
  /// Writes the state from which a plastic part starts, given the stress and state there.
  using loading_start_function = int32_t (*)(const double* sigma_prime, const double* state,
                                             int64_t n, const double* params, int64_t m,
                                             double* start_state, int64_t capacity,
                                             int64_t* info);

  D_e_function D_e = nullptr;
  f_function f = nullptr;
  derivatives_function derivatives = nullptr;
  /// Optional: without it the state variables do not change under elastic straining.
  elastic_increment_function elastic_increment = nullptr;
  /// Optional: the Jacobian of the derivatives (see Elastoplastic::compute_derivatives_jacobian);
  /// without it the consistent tangent takes differences of the derivatives.
  jacobian_function jacobian = nullptr;
  /// Optional: the Jacobian of the elastic matrix (see Elastoplastic::compute_D_e_jacobian);
  /// without it the consistent tangent takes differences of the elastic matrix.
  D_e_jacobian_function D_e_jacobian = nullptr;
  /// Optional: without it no state variable follows the strain directly (see
  /// Elastoplastic::compute_strain_state_variable_increment).
  strain_increment_function strain_increment = nullptr;
  /// Optional: without it a plastic part starts from the state it finds (see
  /// Elastoplastic::compute_loading_start_state).
  loading_start_function loading_start = nullptr;
};

/// What a compiled operation reports besides its results.
enum CompiledStatus : int32_t {
  ok = 0,
  raised = 1,       ///< the Python function raised an exception
  wrong_shape = 2,  ///< an output array had the wrong shape; info = {output, rows, columns}
};

/// The compiled operations the engine calls, by name, for messages.
enum class CompiledOperation {
  D_e,
  f,
  derivatives,
  elastic_increment,
  jacobian,
  D_e_jacobian,
  strain_increment,
  loading_start
};
const char* operation_name(CompiledOperation operation);

/// A compiled function raised an exception. Compiled code cannot carry the exception itself,
/// so this carries the operation and its inputs: the Python layer runs the function again in
/// the interpreter to raise the original exception with its message.
class CompiledOperationError : public std::runtime_error {
 public:
  CompiledOperationError(CompiledOperation operation, const Matrix3d& sigma_prime,
                         const VectorXd& state, const VectorXd& params);

  CompiledOperation operation;
  Matrix3d sigma_prime;
  Matrix3d Delta_epsilon = Matrix3d::Zero();          ///< compute_D_e and its Jacobian only
  Vector6d Delta_epsilon_tilde = Vector6d::Zero();    ///< the two state increments only
  VectorXd state;
  VectorXd params;
};

/// An elastoplastic model whose operations are native functions compiled from Python. The
/// parameters and state variables are held here, so the engine runs without the interpreter.
class CompiledModel : public Elastoplastic {
 public:
  /// `name` names the model in error messages. Throws std::invalid_argument when an
  /// operation other than elastic_increment is missing.
  CompiledModel(const CompiledOperations& operations, VectorXd params, VectorXd state,
                std::string name);

  VectorXd get_state_variables() override { return state_; }
  /// Throws std::invalid_argument unless the length is the model's number of state variables.
  void set_state_variables(VectorXd state) override;
  // The engine's allocation-free forms (see Elastoplastic).
  void get_state_variables_into(VectorXd& out) override { out = state_; }
  void set_state_variables_from(const VectorXd& state) override;
  void compute_elastic_state_variable_increment_into(const Matrix3d& sigma_prime,
                                                     const VectorXd& state,
                                                     const Vector6d& Delta_epsilon_tilde,
                                                     VectorXd& out) override;
  void get_state_variable_scales_into(Eigen::Index n, VectorXd& out) override;
  void compute_D_e_into(const Matrix3d& sigma_prime, const Matrix3d& Delta_epsilon,
                        Matrix6d& out) override;
  Matrix6d compute_D_e(Matrix3d sigma_prime, Matrix3d Delta_epsilon) override;
  double compute_f(Matrix3d sigma_prime, const VectorXd& state) override;
  Derivatives compute_derivatives(Matrix3d sigma_prime, const VectorXd& state) override;
  void compute_derivatives_into(const Matrix3d& sigma_prime, const VectorXd& state,
                                Derivatives& out) override;
  VectorXd compute_elastic_state_variable_increment(Matrix3d sigma_prime, const VectorXd& state,
                                                    Vector6d Delta_epsilon_tilde) override;
  bool compute_derivatives_jacobian(const Matrix3d& sigma_prime, const VectorXd& state,
                                    Eigen::MatrixXd& J) override;
  bool compute_D_e_jacobian(const Matrix3d& sigma_prime, const Matrix3d& Delta_epsilon,
                            ElasticJacobian& J) override;
  bool changes_state_elastically() override { return operations_.elastic_increment != nullptr; }
  VectorXd compute_strain_state_variable_increment(Matrix3d sigma_prime, const VectorXd& state,
                                                   Vector6d Delta_epsilon_tilde) override;
  void compute_strain_state_variable_increment_into(const Matrix3d& sigma_prime,
                                                    const VectorXd& state,
                                                    const Vector6d& Delta_epsilon_tilde,
                                                    VectorXd& out) override;
  bool defines_strain_state_variable_increment() override {
    return operations_.strain_increment != nullptr;
  }
  VectorXd compute_loading_start_state(Matrix3d sigma_prime, const VectorXd& state) override;
  void compute_loading_start_state_into(const Matrix3d& sigma_prime, const VectorXd& state,
                                        VectorXd& out) override;
  bool defines_loading_start_state() override { return operations_.loading_start != nullptr; }

  /// The scales set with set_state_variable_scales; the engine's default while none are set.
  VectorXd get_state_variable_scales(Eigen::Index n) override;
  /// Empty for the default, one entry for every state variable alike, or one per variable;
  /// the engine checks them when a solve uses them.
  void set_state_variable_scales(VectorXd scales) { scales_ = std::move(scales); }
  const VectorXd& state_variable_scales() const { return scales_; }

  const VectorXd& get_params() const { return params_; }
  /// Throws std::invalid_argument unless the length is the model's number of parameters.
  void set_params(const VectorXd& params);
  const CompiledOperations& get_operations() const { return operations_; }
  const std::string& get_name() const { return name_; }
  const VectorXd& stored_state() const { return state_; }

 private:
  // Row-major copies of the inputs, so that compiled code never writes into the engine's
  // values and nothing is allocated per call.
  using RowMatrix3d = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;
  const double* copy_state(const VectorXd& state);
  void copy_params();
  [[noreturn]] void wrong_shape(CompiledOperation operation, const int64_t* info) const;
  void check_state_length(const VectorXd& state) const;
  /// The result of a compiled operation that writes a vector (an increment or a state) of up
  /// to `capacity` entries and its length into info[0], into `out`.
  void vector_result(CompiledOperation operation, int32_t status, const int64_t* info,
                     int64_t capacity, const Matrix3d& sigma_prime, const VectorXd& state,
                     const Vector6d* Delta_epsilon_tilde, VectorXd& out);

  CompiledOperations operations_;
  VectorXd params_;
  VectorXd state_;
  VectorXd scales_;
  std::string name_;
  // Copies handed to compiled code, with NaN entries past the end (see read_padding).
  std::vector<double> state_copy_, params_copy_;
  std::vector<double> H_s_, B_s_;
};

}  // namespace soilstep
