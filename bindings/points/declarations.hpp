#pragma once

#include <pybind11/pybind11.h>

namespace soilstep {

void declare_material_update(pybind11::module_& m);

}  // namespace soilstep
