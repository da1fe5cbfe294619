#pragma once

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "types/types.hpp"

// Calls of a Python model's methods from the engine, at less cost than pybind11's generic
// override path: each method is looked up once per solve rather than once per call, arguments
// go over in NumPy arrays that are filled anew for every call but allocated only when the last
// call's array is still held, and results that are float64 arrays of the expected shape are
// read directly. Anything else takes pybind11's own conversion, with its messages.

namespace soilstep {

/// Message of a Python result that cannot be converted to the native type.
inline constexpr const char* cast_failure =
    "Unable to cast Python instance to C++ type (#define PYBIND11_DETAILED_ERROR_MESSAGES or "
    "compile in debug mode for details)";

/// A Python result converted by pybind11, its failure reported in one fixed message whatever
/// the pybind11 release words it as. None for a record (a reference cast failure) would
/// otherwise make pybind11 report the outer call's arguments as incompatible; it is a
/// RuntimeError of its own here.
template <typename T>
T cast_result(pybind11::handle result) {
  try {
    return result.cast<T>();
  } catch (const pybind11::reference_cast_error&) {
    throw std::runtime_error("");
  } catch (const pybind11::cast_error&) {
    throw pybind11::cast_error(cast_failure);
  }
}

namespace python_calls {

/// NumPy's float64 descriptor, which arrays of doubles share.
inline PyObject* float64_descriptor() {
  static PyObject* const descriptor = pybind11::dtype::of<double>().release().ptr();
  return descriptor;
}

inline pybind11::detail::PyArray_Proxy* proxy(PyObject* array) {
  return pybind11::detail::array_proxy(array);
}

/// `result` when it is an aligned float64 NumPy array of `ndim` dimensions, else nullptr.
inline pybind11::detail::PyArray_Proxy* float64_array(PyObject* result, int ndim) {
  if (!pybind11::array::check_(result)) return nullptr;
  auto* array = proxy(result);
  constexpr int aligned = 0x0100;  // NPY_ARRAY_ALIGNED
  if (array->descr != float64_descriptor() || array->nd != ndim || !(array->flags & aligned)) {
    return nullptr;
  }
  return array;
}

inline double read(const char* at) {
  double value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

inline double entry(const pybind11::detail::PyArray_Proxy* array, ssize_t i) {
  return read(array->data + i * array->strides[0]);
}

inline double entry(const pybind11::detail::PyArray_Proxy* array, ssize_t i, ssize_t j) {
  return read(array->data + i * array->strides[0] + j * array->strides[1]);
}

}  // namespace python_calls

/// A fixed-size matrix from a method's result: read directly from a float64 array of its
/// shape, else converted by pybind11.
template <int Rows, int Cols>
Eigen::Matrix<double, Rows, Cols> matrix_result(const pybind11::object& result) {
  if (const auto* array = python_calls::float64_array(result.ptr(), 2)) {
    if (array->dimensions[0] == Rows && array->dimensions[1] == Cols) {
      Eigen::Matrix<double, Rows, Cols> value;
      for (int j = 0; j < Cols; ++j) {
        for (int i = 0; i < Rows; ++i) value(i, j) = python_calls::entry(array, i, j);
      }
      return value;
    }
  }
  return cast_result<Eigen::Matrix<double, Rows, Cols>>(result);
}

/// A vector from a method's result into `out`: read directly from a one-dimensional float64
/// array, else converted by pybind11.
inline void vector_result(const pybind11::object& result, VectorXd& out) {
  if (const auto* array = python_calls::float64_array(result.ptr(), 1)) {
    out.resize(array->dimensions[0]);
    for (Eigen::Index i = 0; i < out.size(); ++i) out(i) = python_calls::entry(array, i);
    return;
  }
  out = cast_result<VectorXd>(result);
}

/// A matrix of any shape from a method's result into `out`, as vector_result.
inline void dynamic_matrix_result(const pybind11::object& result, Eigen::MatrixXd& out) {
  if (const auto* array = python_calls::float64_array(result.ptr(), 2)) {
    out.resize(array->dimensions[0], array->dimensions[1]);
    for (Eigen::Index j = 0; j < out.cols(); ++j) {
      for (Eigen::Index i = 0; i < out.rows(); ++i) out(i, j) = python_calls::entry(array, i, j);
    }
    return;
  }
  out = pybind11::cast<Eigen::MatrixXd>(result);
}

/// The record a method returned, when it is one (a Derivatives or a subclass of it); nullptr
/// otherwise.
template <typename Record>
const Record* record_result(const pybind11::object& result) {
  static const pybind11::detail::type_info* type = nullptr;
  if (type == nullptr) type = pybind11::detail::get_type_info(typeid(Record));
  if (type == nullptr) return nullptr;
  pybind11::detail::type_caster_generic caster(type);
  if (!caster.load(result, false)) return nullptr;
  return static_cast<const Record*>(caster.value);
}

/// A float from a method's result: Python floats (NumPy's float64 among them) directly,
/// anything else converted by pybind11.
inline double float_result(const pybind11::object& result) {
  if (PyFloat_Check(result.ptr())) return PyFloat_AsDouble(result.ptr());
  return cast_result<double>(result);
}

/// The NumPy array handed to Python methods in one argument position. It is filled anew for
/// every call, so what a method does to it never reaches the engine or a later call, and it is
/// allocated anew only when something still holds the last one (a method that kept it, or a
/// view of it) or changed its shape, type or flags: otherwise nobody can see that it is the
/// same object. Used with the GIL held.
class ArgumentArray {
 public:
  /// A 3x3 array (Fortran order, as pybind11 hands over a matrix) holding `value`; borrowed.
  PyObject* matrix(const Matrix3d& value) {
    std::memcpy(ready(3, 3), value.data(), 9 * sizeof(double));
    return array_.ptr();
  }

  /// A one-dimensional array holding `value`; borrowed.
  template <typename Vector>
  PyObject* vector(const Vector& value) {
    double* data = ready(value.size(), -1);
    for (Eigen::Index i = 0; i < value.size(); ++i) data[i] = value(i);
    return array_.ptr();
  }

 private:
  double* ready(ssize_t rows, ssize_t cols) {
    if (!reusable(rows, cols)) {
      if (cols < 0) {
        array_ = pybind11::array_t<double>(rows);
      } else {
        array_ = pybind11::array_t<double, pybind11::array::f_style>({rows, cols});
      }
      data_ = python_calls::proxy(array_.ptr())->data;
    }
    return reinterpret_cast<double*>(data_);
  }

  bool reusable(ssize_t rows, ssize_t cols) const {
    if (!array_ || Py_REFCNT(array_.ptr()) != 1) return false;
    const auto* array = python_calls::proxy(array_.ptr());
    constexpr int writeable = 0x0400;  // NPY_ARRAY_WRITEABLE
    constexpr ssize_t size = sizeof(double);
    if (array->data != data_ || array->descr != python_calls::float64_descriptor() ||
        !(array->flags & writeable)) {
      return false;
    }
    if (cols < 0) {
      return array->nd == 1 && array->dimensions[0] == rows && array->strides[0] == size;
    }
    return array->nd == 2 && array->dimensions[0] == rows && array->dimensions[1] == cols &&
           array->strides[0] == size && array->strides[1] == rows * size;
  }

  pybind11::array array_;
  char* data_ = nullptr;
};

/// Calls `method` with the given arguments (borrowed) and returns its result; the Python
/// exception it raises as pybind11::error_already_set.
template <typename... Args>
pybind11::object call_method(const pybind11::function& method, Args... args) {
  PyObject* stack[] = {nullptr, args...};
  PyObject* result = PyObject_Vectorcall(method.ptr(), stack + 1,
                                         sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (result == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(result);
}

/// The attribute `name` (an interned string) of `self`, or a null object where it has none,
/// without raising and dropping an AttributeError; another exception of reading it is raised.
inline pybind11::object find_attribute(pybind11::handle self, PyObject* name) {
  PyObject* found = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  const int status = PyObject_GetOptionalAttr(self.ptr(), name, &found);
#else
  const int status = _PyObject_LookupAttr(self.ptr(), name, &found);
#endif
  if (status < 0) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(found);
}

/// pybind11's lookup of a Python override (pybind11::get_override) for the Python object
/// `self` and the interned method name `name`, with the same result at less cost: no
/// exception is raised and dropped for an attribute the object does not have.
inline pybind11::function find_override(pybind11::handle self, PyObject* name) {
  pybind11::object found;
  try {
    found = find_attribute(self, name);
  } catch (const pybind11::error_already_set&) {
    // As pybind11: an attribute that cannot be read is no method.
  }
  if (!found) return pybind11::function();
  // Not callable: pybind11's TypeError, as its lookup gives.
  pybind11::function method = std::move(found);
  if (method.is_cpp_function()) return pybind11::function();
  // A Python method of the same name that calls its native base (through super()) on this
  // object: the base's own implementation, not the method again.
  PyFrameObject* frame = PyThreadState_GetFrame(PyThreadState_Get());
  if (frame == nullptr) return method;
  PyCodeObject* code = PyFrame_GetCode(frame);
  bool from_itself = false;
  if (code->co_argcount > 0 && PyUnicode_Compare(code->co_name, name) == 0) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* locals = PyEval_GetFrameLocals();
#else
    PyObject* locals = PyEval_GetLocals();
    Py_XINCREF(locals);
#endif
    if (locals != nullptr) {
#if PY_VERSION_HEX >= 0x030B0000
      PyObject* names = PyCode_GetVarnames(code);
#else
      PyObject* names = PyObject_GetAttrString(reinterpret_cast<PyObject*>(code), "co_varnames");
#endif
      PyObject* caller = pybind11::detail::dict_getitem(locals, PyTuple_GET_ITEM(names, 0));
      from_itself = caller == self.ptr();
      Py_DECREF(names);
      Py_DECREF(locals);
    }
  }
  Py_DECREF(code);
  Py_DECREF(frame);
  return from_itself ? pybind11::function() : method;
}

/// The Python methods of one model object that the engine calls, looked up once per solve:
/// within a Scope each method is looked up on its first call and kept until the solve ends,
/// outside one on every call (by pybind11). Kept methods hold their object, so they are
/// dropped when the scope ends.
/// `Names` holds the method name of each slot.
template <typename Base, std::size_t N, const std::array<const char*, N>& Names>
class MethodCache {
 public:
  /// Keeps the methods looked up from its start to its end. Take it after the model's solve
  /// flag, so that no other thread's solve shares the kept methods.
  class Scope {
   public:
    explicit Scope(MethodCache& cache) : cache_(cache), owner_(!cache.active_) {
      cache_.active_ = true;
    }
    ~Scope() {
      if (!owner_) return;
      pybind11::gil_scoped_acquire gil;
      cache_.active_ = false;
      cache_.self_ = pybind11::handle();
      for (std::size_t i = 0; i < N; ++i) {
        cache_.methods_[i] = pybind11::function();
        cache_.found_[i] = false;
      }
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    MethodCache& cache_;
    bool owner_;
  };

  /// The method of slot `slot` of the Python object of `self`, or an empty function where
  /// the Python class does not define it. Called with the GIL held.
  pybind11::function get(const Base* self, std::size_t slot) {
    if (!active_) return pybind11::get_override(self, Names[slot]);
    if (!found_[slot]) {
      const pybind11::handle object = python_object(self);
      methods_[slot] = object ? find_override(object, interned(slot)) : pybind11::function();
      found_[slot] = true;
    }
    return methods_[slot];
  }

  /// The Python object of `self` (found once per scope); null if it has none.
  pybind11::handle python_object(const Base* self) {
    if (active_ && self_) return self_;
    static const pybind11::detail::type_info* const type =
        pybind11::detail::get_type_info(typeid(Base));
    const pybind11::handle object =
        type != nullptr ? pybind11::detail::get_object_handle(self, type) : pybind11::handle();
    if (active_) self_ = object;
    return object;
  }

 private:
  // The names as Python strings, made once and kept for the life of the process.
  static PyObject* interned(std::size_t slot) {
    static std::array<PyObject*, N> strings{};
    if (strings[slot] == nullptr) strings[slot] = PyUnicode_InternFromString(Names[slot]);
    if (strings[slot] == nullptr) throw pybind11::error_already_set();
    return strings[slot];
  }

  std::array<pybind11::function, N> methods_{};
  std::array<bool, N> found_{};
  pybind11::handle self_;
  bool active_ = false;
};

}  // namespace soilstep
