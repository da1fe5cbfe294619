#pragma once

#include <string>
#include <vector>

namespace soilstep {

/// Which tangent operator a solve also returns.
enum class TangentKind {
  elastic,     ///< the elastic matrix at the end of the increment
  continuum,   ///< the elastoplastic matrix at the end state (elastic where it ends elastic)
  consistent,  ///< the derivative of the integrated stress with respect to the strain increment
};

/// The kind named by "elastic", "continuum" or "consistent"; std::invalid_argument otherwise.
TangentKind tangent_kind(const std::string& name);
const char* tangent_name(TangentKind kind);

/// The strain components (bits 0 to 5: 11, 22, 33, 12, 13, 23) whose columns of a consistent
/// tangent are formed; the other columns are NaN. Where only three strain components change
/// (the in-plane ones of plane strain: 11, 22, 12), forming only their columns costs about half.
using StrainComponents = unsigned;
inline constexpr StrainComponents all_strain_components = 0x3Fu;
inline constexpr StrainComponents plane_strain_components = 0x1u | 0x2u | 0x8u;

/// The set of the strain components with these indices (0 to 5); std::invalid_argument for
/// an index outside them, or for none.
StrainComponents strain_components(const std::vector<int>& indices);

}  // namespace soilstep
