#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <string>

#include "compiled/declarations.hpp"
#include "points/material_update.hpp"
#include "points/declarations.hpp"

namespace py = pybind11;

namespace soilstep {

namespace {

// The points of a Python model, one after another on the one model object, with the
// interpreter held: each of the model's methods is a Python call. The model's solve flag is
// held throughout: a method that lets another thread run (any Python call may) would otherwise
// let it set, solve or read the model between a point's start and its read-back, and a point
// would be marked integrated with another's values. Such a thread is refused instead, and a
// call that finds the model busy is refused whole.
PointsUpdate update_python_points(Elastic& model, const PointInputs& inputs,
                                  const TangentKind* kind, StrainComponents components) {
  const SolveFlag::Hold hold(model.solve_flag, "integrate");
  PointsUpdate out;
  out.start(inputs, kind != nullptr);
  TakenSizes taken;
  const Eigen::Index N = inputs.sigma_prime_tilde.rows();
  for (Eigen::Index i = 0; i < N; ++i) {
    try {
      update_point(model, i, inputs, kind, out, components);
      taken.add(i, model);
    } catch (py::error_already_set& error) {
      // An interrupt is the user's, not the point's.
      if (error.matches(PyExc_KeyboardInterrupt) || error.matches(PyExc_SystemExit)) throw;
      const std::string type = py::str(error.type().attr("__name__"));
      out.fail(i, type.c_str(), py::str(error.value()));
    } catch (const std::exception&) {
      out.fail_with_current_exception(i);
    }
  }
  out.gather({&taken});
  return out;
}

using Offsets = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using Sizes = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Held sizes must be laid out for these N points: offsets that start at 0, never fall, and
// end at the number of sizes.
void check_held_layout(const Offsets& offsets, const Sizes& sizes, Eigen::Index N) {
  const auto n = static_cast<py::ssize_t>(N);
  bool good = offsets.ndim() == 1 && offsets.shape(0) == n + 1 && sizes.ndim() == 1;
  const std::int64_t* o = offsets.data();
  for (py::ssize_t i = 0; good && i < n; ++i) good = o[i] <= o[i + 1];
  if (good) good = o[0] == 0 && o[n] == sizes.shape(0);
  if (!good) {
    throw std::invalid_argument(
        "held_substeps must be (offsets, sizes) with N + 1 offsets that start at 0, never "
        "fall and end at the number of sizes.");
  }
}

}  // namespace

void declare_material_update(py::module_& m) {
  m.def(
      "update_points",
      [](py::handle model, const PointRows& sigma_prime_tilde, const PointRows& state,
         const PointRows& Delta_epsilon_tilde, std::optional<std::string> tangent,
         int threads, std::optional<std::vector<int>> components,
         bool fixed_substeps, std::optional<std::pair<Offsets, Sizes>> held_substeps) {
        PointInputs inputs{sigma_prime_tilde, state, Delta_epsilon_tilde};
        inputs.fixed_sizes = fixed_substeps || held_substeps.has_value();
        const Eigen::Index N = sigma_prime_tilde.rows();
        if (held_substeps) {
          check_held_layout(held_substeps->first, held_substeps->second, N);
          inputs.held_offsets = held_substeps->first.data();
          inputs.held_sizes = held_substeps->second.data();
        }
        std::optional<TangentKind> kind;
        if (tangent) kind = tangent_kind(*tangent);
        const TangentKind* which = kind ? &*kind : nullptr;
        const StrainComponents columns =
            components ? strain_components(*components) : all_strain_components;
        PointsUpdate out;
        if (py::isinstance<CompiledModel>(model)) {
          const CompiledModel& compiled = model.cast<const CompiledModel&>();
          // Copied with the GIL held, so that no other thread changes the model meanwhile.
          compiled.solve_flag.check_read("integrate");
          const PointsModel copy(compiled);
          py::gil_scoped_release release;
          out = update_points(copy, inputs, which, threads, columns);
        } else {
          out = update_python_points(model.cast<Elastic&>(), inputs, which, columns);
        }
        py::list messages = point_messages(model, out);
        py::array_t<int> failed(static_cast<py::ssize_t>(N));
        std::copy(out.failed.begin(), out.failed.end(), failed.mutable_data());
        py::object tangents = py::none();
        if (which != nullptr) {
          tangents = py::array_t<double>({static_cast<py::ssize_t>(N), py::ssize_t{6},
                                          py::ssize_t{6}},
                                         out.tangent.data());
        }
        Offsets offsets(static_cast<py::ssize_t>(out.substep_offsets.size()),
                        out.substep_offsets.data());
        Sizes sizes(static_cast<py::ssize_t>(out.substep_sizes.size()), out.substep_sizes.data());
        return py::make_tuple(std::move(out.sigma_prime_tilde), std::move(out.state), tangents,
                              failed, messages, py::make_tuple(offsets, sizes),
                              out.substeps_renewed);
      },
      py::arg("model"), py::arg("sigma_prime_tilde"), py::arg("state"),
      py::arg("Delta_epsilon_tilde"), py::arg("tangent"), py::arg("threads"),
      py::arg("components") = py::none(), py::arg("fixed_substeps") = false,
      py::arg("held_substeps") = py::none(),
      "Integrates the strain increment of each of N points from its stress and state; a "
      "compiled model on several threads without the interpreter, any other model point after "
      "point on the model object itself. tangent: None, \"elastic\", \"continuum\" or "
      "\"consistent\". fixed_substeps: each point's tangent is that of its substep sizes held "
      "fixed. held_substeps: (offsets, sizes) of substep sizes for each point to hold (as "
      "returned), while their error stays within a band over STOL. Returns "
      "(sigma_prime_tilde, state, tangents or None, failed, messages, (offsets, sizes) of the "
      "substep sizes each point took, the number of points whose held sizes could not serve "
      "and were chosen afresh).");
}

}  // namespace soilstep
