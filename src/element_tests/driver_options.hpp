#pragma once

#include <optional>

namespace soilstep {

/// Where the Newton iteration of a piece takes its Jacobian from.
enum class JacobianSource {
  automatic,    ///< kept from piece to piece, Broyden's updates, D_ep and differences as needed
  continuum,    ///< the model's elastoplastic tangent D_ep in every iteration
  differences,  ///< forward differences of solve in every iteration
};

/// The element-test driver's options (see the Python run() for their meaning); checked by the
/// caller.
struct DriverOptions {
  double rtol = 1e-8;
  double atol = 0.0;
  int max_iterations = 25;
  JacobianSource tangent = JacobianSource::automatic;
  std::optional<double> path_rtol = 2e-5;
  std::optional<double> max_turn;
  int max_subincrements = 64;
  double max_strain_update = 0.05;
  int max_splits = 6;
};

}  // namespace soilstep
