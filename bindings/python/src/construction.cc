// The __new__ of the module's classes. Both paths go through the class's tp_new, so
// Class(...), Class.__new__(Class) and a base's __new__ called on the class all meet
// the same rule.
#include "construction.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "args.h"

namespace orlith::py_binding {
namespace {

// Where the instances of a class without a constructor come from.
struct Origin {
  std::string_view class_name;
  std::string_view hint;
};
constexpr Origin kOrigins[] = {
    {"Database", "open a ledger with Database.open(path)"},
    {"AttributeMode", "use its members, such as AttributeMode.CURRENT"},
    {"FilterStrategy", "use its members, such as FilterStrategy.POST_FILTER"},
};
constexpr std::string_view kDefaultOrigin = "the ledger's calls hand its instances out";
constexpr const char* kNoConstructor = "{} has no constructor; {}";

std::string_view origin_of(std::string_view qualified) {
  const std::string_view name = qualified.substr(qualified.rfind('.') + 1);
  for (const Origin& origin : kOrigins) {
    if (origin.class_name == name) return origin.hint;
  }
  return kDefaultOrigin;
}

// pybind11's allocation is the new of the common base every class derives from.
extern "C" PyObject* construct_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* self = type->tp_base->tp_new(type, args, kwargs);
  if (self == nullptr) return nullptr;
  // When the class is called, __init__ runs again right after; pybind11 ignores a
  // second __init__ of an instance that already holds its value.
  if (type->tp_init(self, args, kwargs) < 0) {
    Py_DECREF(self);
    return nullptr;
  }
  return self;
}

extern "C" PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
  const std::string message = fmt::format(fmt::runtime(kNoConstructor), type->tp_name, origin_of(type->tp_name));
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return nullptr;
}

// The Class.__new__ entry: the checks CPython's own entry for a C-level new makes
// (`cls` a subtype of the owner), then the owner's new with the remaining arguments.
// Its text signature is CPython's own entry's, "$type" being the owner it is bound to,
// so inspect and stubtest read the arguments from the class's signature.
extern "C" PyObject* new_entry(PyObject* owner, PyObject* args, PyObject* kwargs) {
  auto* type = reinterpret_cast<PyTypeObject*>(owner);
  if (PyTuple_GET_SIZE(args) < 1) {
    PyErr_Format(PyExc_TypeError, "%s.__new__(): not enough arguments", type->tp_name);
    return nullptr;
  }
  PyObject* cls = PyTuple_GET_ITEM(args, 0);
  if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), type)) {
    PyErr_Format(PyExc_TypeError, "%s.__new__(X): X must be %s or a subtype of it", type->tp_name, type->tp_name);
    return nullptr;
  }
  PyObject* rest = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
  if (rest == nullptr) return nullptr;
  PyObject* made = type->tp_new(reinterpret_cast<PyTypeObject*>(cls), rest, kwargs);
  Py_DECREF(rest);
  return made;
}

PyMethodDef kNewEntry = {"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&new_entry)),
                         METH_VARARGS | METH_KEYWORDS,
                         "__new__($type, *args, **kwargs)\n--\n\nCreate and return a new object with its value."};

// A class without a constructor is called only through the __new__ that refuses, so the
// text signature inspect reads for it is that __new__'s, "Name(*args, **kwargs)". It is
// put in front of the class docstring, where CPython looks for it; __doc__ was taken
// from the docstring when the class was made and stays without it.
void sign_refusal(PyTypeObject* type) {
  const std::string_view qualified = type->tp_name;
  const std::string doc = fmt::format("{}(*args, **kwargs)\n--\n\n{}", qualified.substr(qualified.rfind('.') + 1),
                                      type->tp_doc != nullptr ? type->tp_doc : "");
  auto* copy = static_cast<char*>(PyObject_Malloc(doc.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, doc.c_str(), doc.size() + 1);
  PyObject_Free(const_cast<char*>(type->tp_doc));
  type->tp_doc = copy;
}

void seal(PyTypeObject* type) {
  // A class with a constructor has its own __init__; one without inherits the base's,
  // which only refuses.
  const bool constructible = type->tp_init != type->tp_base->tp_init;
  if (!constructible) sign_refusal(type);
  const newfunc made_by = constructible ? &construct_new : &refuse_new;
  py::object entry =
      py::reinterpret_steal<py::object>(PyCFunction_NewEx(&kNewEntry, reinterpret_cast<PyObject*>(type), nullptr));
  if (!entry) throw py::error_already_set();
  // Setting __new__ points tp_new at the generic slot that looks the attribute up;
  // the class's own new is put back after it.
  py::setattr(reinterpret_cast<PyObject*>(type), "__new__", entry);
  type->tp_new = made_by;
}

}  // namespace

void seal_construction(py::module_& m) {
  for (py::handle name : m.attr("__all__")) {
    py::object value = m.attr(name);
    if (!PyType_Check(value.ptr())) continue;
    auto* type = reinterpret_cast<PyTypeObject*>(value.ptr());
    if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) continue;
    seal(type);
  }
}

}  // namespace orlith::py_binding
