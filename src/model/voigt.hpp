#pragma once

#include "types/types.hpp"

namespace soilstep {

/// Vector form (11, 22, 33, 12, 13, 23) to the symmetric tensor; shear entries are copied unchanged.
inline Matrix3d to_tensor(const Vector6d& v) {
  Matrix3d T;
  T << v(0), v(3), v(4),
       v(3), v(1), v(5),
       v(4), v(5), v(2);
  return T;
}

/// Tensor to vector form; only the upper triangle is read.
inline Vector6d to_voigt(const Matrix3d& T) {
  Vector6d v;
  v << T(0, 0), T(1, 1), T(2, 2), T(0, 1), T(0, 2), T(1, 2);
  return v;
}

}  // namespace soilstep
