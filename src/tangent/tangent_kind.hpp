#pragma once

#include <string>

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

}  // namespace soilstep
