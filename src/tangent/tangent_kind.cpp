/*
 * Converts tangent names and strain indices into the enum and bit mask that the tangent code
 * takes, rejecting unknown input with std::invalid_argument, and converts a kind back into its
 * name.
 */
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

StrainComponents strain_components(const std::vector<int>& indices) {
  StrainComponents components = 0;
  for (const int index : indices) {
    if (index < 0 || index > 5) {
      throw std::invalid_argument(
          "Strain components are numbered 0 to 5 (11, 22, 33, 12, 13, 23); got " +
          std::to_string(index) + ".");
    }
    // Bit j selects tangent column j, as keep_columns tests it: indices 0, 1 and 3 give 1 + 2 + 8
    // = 11, and a repeated index changes nothing.
    components |= 1u << index;
  }
  // Only an empty list leaves the mask at zero, since every index within range sets a bit.
  if (components == 0) throw std::invalid_argument("No strain component was given.");
  return components;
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
