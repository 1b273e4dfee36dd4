// Python containers from the algorithms' dense results. Sizes are known up front, so
// lists are made at their length and filled in place; a failed allocation drops what
// was built and raises.
#include "graph_results.h"

#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "args.h"

namespace orlith::py_binding::graph {

namespace {

namespace dense = orlith::graph::dense;
namespace algo = orlith::graph::algorithms;

// A new reference to the node's identifier as str (bytes that are not UTF-8 become
// U+FFFD, as everywhere identifiers are handed out).
PyObject* label(const dense::Dense& graph, std::uint32_t i) {
  const std::string_view id = graph.labels[i];
  PyObject* s = PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), "replace");
  if (s == nullptr) throw py::error_already_set();
  return s;
}

template <class T = py::object>
T steal(PyObject* object) {
  if (object == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<T>(object);
}

void put(const py::dict& dict, const py::object& key, const py::object& value) {
  if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

constexpr const char* kCommunities = "communities";

}  // namespace

py::list component_lists(const dense::Dense& graph, const algo::Components& components) {
  const std::size_t count = components.offsets.size() - 1;
  auto out = steal<py::list>(PyList_New(static_cast<Py_ssize_t>(count)));
  for (std::size_t c = 0; c < count; ++c) {
    const std::uint32_t first = components.offsets[c];
    const std::uint32_t size = components.offsets[c + 1] - first;
    PyObject* members = PyList_New(size);
    if (members == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(c), members);
    for (std::uint32_t m = 0; m < size; ++m) PyList_SET_ITEM(members, m, label(graph, components.members[first + m]));
  }
  return out;
}

py::set label_set(const dense::Dense& graph, std::span<const std::uint32_t> indices) {
  auto out = steal<py::set>(PySet_New(nullptr));
  for (std::uint32_t i : indices) {
    py::object member = steal(label(graph, i));
    if (PySet_Add(out.ptr(), member.ptr()) != 0) throw py::error_already_set();
  }
  return out;
}

py::dict community_dict(const dense::Dense& graph, std::span<const algo::Community> communities) {
  auto out = steal<py::dict>(PyDict_New());
  for (std::uint32_t i = 0; i < graph.size(); ++i) {
    py::object id = steal(label(graph, i));
    put(out, id, steal(PyLong_FromUnsignedLongLong(communities[i])));
  }
  return out;
}

py::dict distance_dict(const dense::Dense& graph, std::span<const double> distances) {
  auto out = steal<py::dict>(PyDict_New());
  for (std::uint32_t i = 0; i < graph.size(); ++i) {
    if (!std::isfinite(distances[i])) continue;
    py::object id = steal(label(graph, i));
    put(out, id, steal(PyFloat_FromDouble(distances[i])));
  }
  return out;
}

algo::Assignment assignment_of(const dense::Dense& graph, const py::object& communities) {
  if (!PyDict_Check(communities.ptr())) {
    PyErr_SetString(PyExc_TypeError, fmt::format("expected dict, got {}", type_name(communities)).c_str());
    fail_argument(kCommunities);
  }
  algo::Assignment assignment(graph.size());
  // Keys usually come in identifier order (a louvain result passed back), so the node
  // after the last one found is tried before a search.
  std::uint32_t hint = 0;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(communities.ptr(), &position, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, fmt::format("expected str, got {}", type_name(key)).c_str());
      fail_argument(kCommunities);
    }
    // Held, so that an __index__ of the value that edits the dict cannot free the text.
    const auto held = py::reinterpret_borrow<py::object>(key);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (data == nullptr) fail_argument(kCommunities);
    const std::string_view id(data, static_cast<std::size_t>(size));
    const algo::Community community = arg_u64(value, kCommunities);
    std::optional<std::uint32_t> index;
    if (hint < graph.size() && graph.labels[hint] == id) {
      index = hint;
    } else {
      index = graph.index_of(id);
    }
    if (!index) continue;
    // A later entry with the same text (a str subclass can make two) replaces an earlier.
    assignment[*index] = community;
    hint = *index + 1;
  }
  return assignment;
}

}  // namespace orlith::py_binding::graph
