#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <optional>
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
  const Eigen::Index N = inputs.sigma_prime_tilde.rows();
  for (Eigen::Index i = 0; i < N; ++i) {
    try {
      update_point(model, i, inputs, kind, out, components);
    } catch (py::error_already_set& error) {
      // An interrupt is the user's, not the point's.
      if (error.matches(PyExc_KeyboardInterrupt) || error.matches(PyExc_SystemExit)) throw;
      const std::string type = py::str(error.type().attr("__name__"));
      out.fail(i, type.c_str(), py::str(error.value()));
    } catch (const std::exception&) {
      out.fail_with_current_exception(i);
    }
  }
  return out;
}

}  // namespace

void declare_material_update(py::module_& m) {
  m.def(
      "update_points",
      [](py::handle model, const PointRows& sigma_prime_tilde, const PointRows& state,
         const PointRows& Delta_epsilon_tilde, std::optional<std::string> tangent,
         int threads, std::optional<std::vector<int>> components) {
        const PointInputs inputs{sigma_prime_tilde, state, Delta_epsilon_tilde};
        const Eigen::Index N = sigma_prime_tilde.rows();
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
        return py::make_tuple(std::move(out.sigma_prime_tilde), std::move(out.state), tangents,
                              failed, messages);
      },
      py::arg("model"), py::arg("sigma_prime_tilde"), py::arg("state"),
      py::arg("Delta_epsilon_tilde"), py::arg("tangent"), py::arg("threads"),
      py::arg("components") = py::none(),
      "Integrates the strain increment of each of N points from its stress and state; a "
      "compiled model on several threads without the interpreter, any other model point after "
      "point on the model object itself. tangent: None, \"elastic\", \"continuum\" or "
      "\"consistent\". Returns (sigma_prime_tilde, state, tangents or None, failed, messages).");
}

}  // namespace soilstep
