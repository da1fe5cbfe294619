/*
 * Builds the utilities extension module by registering Settings and Derivatives on it.
 */
#include "utilities/declarations.hpp"

PYBIND11_MODULE(utilities, m) {
  m.doc() = "Model implementation classes.";
  soilstep::declare_settings(m);
  soilstep::declare_derivatives(m);
}
