// The extension module _orlith: its entry point and the body that registers, in a
// fixed order, every class, exception, constant and function Python sees.
#include "module.h"

#include "sqlite/connection.h"

namespace orlith::py_binding {

namespace {

constexpr const char* kVersion = "0.16.0";

// True whenever the module loaded: taking the address of the engine's open operation
// means a module without the storage engine linked in cannot be built at all.
bool engine_linked() {
  volatile auto open = &orlith::sqlite::Connection::open;
  return open != nullptr;
}

}  // namespace

void register_name(py::module_& m, const char* name, py::object value) {
  if (!py::hasattr(m, "__all__")) m.attr("__all__") = py::list();
  m.attr(name) = std::move(value);
  m.attr("__all__").cast<py::list>().append(name);
}

}  // namespace orlith::py_binding

// pybind11 3 builds this as a multi-phase module: the interpreter creates the module
// object and runs this body in its exec slot.
PYBIND11_MODULE(_orlith, m) {
  namespace py = pybind11;
  using orlith::py_binding::register_name;
  m.doc() = "";
  register_name(m, "__version__", py::str(orlith::py_binding::kVersion));
  register_name(m, "engine_linked",
                py::cpp_function(&orlith::py_binding::engine_linked, py::name("engine_linked"),
                                 py::scope(m), py::sibling(py::getattr(m, "engine_linked", py::none())),
                                 "engine_linked()\n--\n\n"));
}
