#pragma once

#include <string>

#include "model/model.hpp"
#include "tangent/tangent_kind.hpp"

namespace soilstep {

/// Base of elastic models: the elastic matrix of an increment, the elastic solve and a small
/// library of elastic formulas for concrete models' compute_D_e.
class Elastic : public Model {
 public:
  explicit Elastic(const std::string& log_severity = "none");

  /// One elastic step over the whole increment with D_e at the start stress.
  void solve() override;
  /// Integrates the increment as solve does and returns the tangent operator of the kind asked
  /// for: the elastic matrix at the end stress (elastic, continuum) or the derivative of the
  /// stress increment with respect to the strain increment (consistent).
  virtual Matrix6d solve_with_tangent(TangentKind kind,
                                      StrainComponents components = all_strain_components);
  /// Elastic matrix at a stress for a strain increment (engineering shear strains).
  virtual Matrix6d compute_D_e(Matrix3d sigma_prime, Matrix3d Delta_epsilon) = 0;

  /// Trace of a strain-increment tensor.
  double compute_Delta_epsilon_vol(Matrix3d Delta_epsilon) const;
  /// Secant bulk modulus of Butterfield's law over Delta_epsilon_vol (tangent p'/kappa when
  /// |Delta_epsilon_vol| is not above tol).
  double compute_K_Butterfield(double p_prime, double Delta_epsilon_vol, double kappa,
                               double tol) const;
  /// Shear modulus from bulk modulus and Poisson's ratio.
  double compute_G_given_K_nu(double K, double nu) const;
  /// Isotropic linear elastic matrix; throws std::invalid_argument for invalid moduli.
  Matrix6d compute_isotropic_linear_elastic_matrix(double K, double G) const;
  /// Logs and throws unless K > 0 and G > 0.
  void check_elastic_parameters(double K, double G) const;

  Matrix6d D_e = Matrix6d::Zero();

 private:
  /// The body of the elastic solve.
  void apply_elastic_increment();
};

}  // namespace soilstep
