#include "abstract/declarations.hpp"

// Settings and Derivatives are registered by the utilities module; this one never imports it.
PYBIND11_MODULE(abstract, m) {
  m.doc() = "Abstract base classes.";
  soilstep::declare_model(m);
  soilstep::declare_elastic(m);
  soilstep::declare_elastoplastic(m);
}
