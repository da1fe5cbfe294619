#include "tangent/tangent_kind.hpp"

#include <stdexcept>

namespace soilstep {

TangentKind tangent_kind(const std::string& name) {
  if (name == "elastic") return TangentKind::elastic;
  if (name == "continuum") return TangentKind::continuum;
  if (name == "consistent") return TangentKind::consistent;
  throw std::invalid_argument("Unknown tangent \"" + name +
                              "\"; expected \"elastic\", \"continuum\" or \"consistent\".");
}

const char* tangent_name(TangentKind kind) {
  switch (kind) {
    case TangentKind::elastic: return "elastic";
    case TangentKind::continuum: return "continuum";
    case TangentKind::consistent: return "consistent";
  }
  return "";
}

}  // namespace soilstep
