// The method descriptor type and the pass that puts it in place of pybind11's
// instancemethods. The descriptor keeps pybind11's function and forwards every call and
// every attribute to it, except `__self__`, which it does not have.
#include "methods.h"

#include <cstddef>
#include <utility>
#include <vector>

#include <pybind11/gil_safe_call_once.h>
#include <structmember.h>

namespace orlith::py_binding {
namespace {

struct MethodObject {
  PyObject_HEAD
  PyObject* function;  // the builtin pybind11 made
  PyObject* owner;     // the class it is a method of
  vectorcallfunc vectorcall;
};

MethodObject* as_method(PyObject* self) { return reinterpret_cast<MethodObject*>(self); }

PyObject* method_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  return PyObject_Vectorcall(as_method(self)->function, args, nargsf, kwnames);
}

// Looked up on the class: the descriptor itself; on an instance: a bound method.
PyObject* method_get(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

// What the descriptor's own type does not answer, the function answers; `__self__`,
// pybind11's record, is what made inspect drop `self`, so nobody answers it.
PyObject* method_getattro(PyObject* self, PyObject* name) {
  if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__self__") == 0) {
    PyErr_SetObject(PyExc_AttributeError, name);
    return nullptr;
  }
  PyObject* own = PyObject_GenericGetAttr(self, name);
  if (own != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return own;
  PyErr_Clear();
  return PyObject_GetAttr(as_method(self)->function, name);
}

// The descriptor type's own __doc__ and __module__ would shadow the function's.
PyObject* method_doc(PyObject* self, void*) { return PyObject_GetAttrString(as_method(self)->function, "__doc__"); }
PyObject* method_module(PyObject* self, void*) {
  return PyObject_GetAttrString(as_method(self)->function, "__module__");
}
PyObject* method_objclass(PyObject* self, void*) { return Py_NewRef(as_method(self)->owner); }
// "Database.close": pybind11's function would name its record's type instead.
PyObject* method_qualname(PyObject* self, void*) {
  PyObject* owner = PyObject_GetAttrString(as_method(self)->owner, "__qualname__");
  if (owner == nullptr) return nullptr;
  PyObject* name = PyObject_GetAttrString(as_method(self)->function, "__name__");
  PyObject* qualname = name == nullptr ? nullptr : PyUnicode_FromFormat("%U.%U", owner, name);
  Py_DECREF(owner);
  Py_XDECREF(name);
  return qualname;
}

PyObject* method_repr(PyObject* self) {
  PyObject* name = PyObject_GetAttrString(as_method(self)->function, "__name__");
  if (name == nullptr) return nullptr;
  PyObject* repr = PyUnicode_FromFormat("<method %R of '%s' objects>", name,
                                        reinterpret_cast<PyTypeObject*>(as_method(self)->owner)->tp_name);
  Py_DECREF(name);
  return repr;
}

int method_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_method(self)->function);
  Py_VISIT(as_method(self)->owner);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int method_clear(PyObject* self) {
  Py_CLEAR(as_method(self)->function);
  Py_CLEAR(as_method(self)->owner);
  return 0;
}

void method_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  method_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyGetSetDef kGetSet[] = {
    {"__doc__", &method_doc, nullptr, nullptr, nullptr},
    {"__module__", &method_module, nullptr, nullptr, nullptr},
    {"__objclass__", &method_objclass, nullptr, nullptr, nullptr},
    {"__qualname__", &method_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef kMembers[] = {
    {"__vectorcalloffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(MethodObject, vectorcall)), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&method_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&method_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&method_clear)},
    {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(&method_get)},
    {Py_tp_getattro, reinterpret_cast<void*>(&method_getattro)},
    {Py_tp_repr, reinterpret_cast<void*>(&method_repr)},
    {Py_tp_getset, kGetSet},
    {Py_tp_members, kMembers},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets `db.close()` call the descriptor with the instance first,
// without a bound-method object in between; the descriptor does exactly what the bound
// method would.
PyType_Spec kSpec = {
    "orlith.method", sizeof(MethodObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots};

// One type per process, like the classes whose methods it holds.
py::handle method_type() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> cell;
  return cell
      .call_once_and_store_result([] {
        PyObject* type = PyType_FromSpec(&kSpec);
        if (type == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(type);
      })
      .get_stored();
}

py::object describe(py::handle function, py::handle owner) {
  auto* type = reinterpret_cast<PyTypeObject*>(method_type().ptr());
  auto* method = PyObject_GC_New(MethodObject, type);
  if (method == nullptr) throw py::error_already_set();
  method->function = Py_NewRef(function.ptr());
  method->owner = Py_NewRef(owner.ptr());
  method->vectorcall = &method_vectorcall;
  PyObject_GC_Track(method);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(method));
}

void describe_class(py::handle cls) {
  // The class's own dict, walked before it is changed; setattr keeps the type's slots
  // (an __init__'s) in step.
  std::vector<std::pair<py::object, py::object>> replaced;
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  Py_ssize_t position = 0;
  PyObject* name = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &position, &name, &value)) {
    if (!PyInstanceMethod_Check(value)) continue;
    py::handle function = PyInstanceMethod_GET_FUNCTION(value);
    // Only a method whose docstring opens with its text signature is read by inspect.
    if (py::getattr(function, "__text_signature__", py::none()).is_none()) continue;
    replaced.emplace_back(py::reinterpret_borrow<py::object>(name), describe(function, cls));
  }
  for (auto& [method_name, method] : replaced) py::setattr(cls, method_name, method);
}

}  // namespace

void describe_methods(py::module_& m) {
  for (py::handle name : m.attr("__all__")) {
    py::object value = m.attr(name);
    if (!PyType_Check(value.ptr())) continue;
    if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(value.ptr()),
                         reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
      continue;
    }
    describe_class(value);
  }
}

}  // namespace orlith::py_binding
