// The Python value types and the embedding coercion. Every check an engine value
// needs (identifiers, edge type, instants, lineage name) runs in the constructor, so a
// value that exists is one the write path can forward as it is.
#include "values.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <pybind11/gil_safe_call_once.h>

#include "args.h"
#include "classes.h"
#include "branch.h"
#include "errors.h"
#include "module.h"
#include "timestamps.h"
#include "util/display.h"
#include "util/timestamp.h"

namespace orlith::py_binding::values {
namespace {

using util::display::plain_float;
using util::display::quote;

// The text a representation shows for an instant: quoted, the open end as its sentinel.
std::string shown_instant(const std::string& canonical) { return quote(canonical); }

// ---- AttributeMode

constexpr std::array<const char*, 3> kModeNames = {"CURRENT", "AT_TIME", "OMIT"};

// This holds one shared Python object per mode, filled in once by register_attribute_mode. Indexes
// follow the enum's integer values, as kModeNames does, so the enum, this array and the names must
// stay in the same order.
py::gil_safe_call_once_and_store<std::array<py::object, 3>>& mode_singletons() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::array<py::object, 3>> cell;
  return cell;
}

// This must run before attribute_mode is called, because attribute_mode reads the stored
// singletons without filling them.
void register_attribute_mode(py::module_& m) {
  py::class_<PyAttributeMode> cls(
      m, "AttributeMode",
      "Which node text a traversal returns: CURRENT (the live text), AT_TIME (the text believed at the "
      "traversal's as-of instants) or OMIT (no text).\n\n"
      "A traversal that states an as-of instant and leaves its mode unset raises AttributeModeUnstatedError "
      "rather than quietly pairing past topology with present text. None means unstated; it is not CURRENT.",
      py::is_final());
  // int() gives the mode's enum value, which is also the index into kModeNames and into the
  // singleton array.
  cls.def("__int__", [](const PyAttributeMode& self) { return static_cast<int>(self.mode); });
  cls.def("__repr__", [](const PyAttributeMode& self) {
    return std::string("AttributeMode.") + kModeNames[static_cast<std::size_t>(self.mode)];
  });
  // Equality is keyed on that integer, so two AttributeMode objects of the same mode compare equal
  // even when they are distinct objects.
  def_member_equality(cls, [](const PyAttributeMode& m) { return static_cast<int>(m.mode); });
  // The singletons are built once; a later registration finds the cell filled and reuses the same
  // objects. So AttributeMode.CURRENT and the value attribute_mode returns for Current are the
  // same object.
  mode_singletons().call_once_and_store_result([] {
    return std::array<py::object, 3>{py::cast(PyAttributeMode{AttributeMode::Current}),
                                     py::cast(PyAttributeMode{AttributeMode::AtTime}),
                                     py::cast(PyAttributeMode{AttributeMode::Omit})};
  });
  // The class attributes CURRENT, AT_TIME and OMIT are bound to the stored objects, not to fresh
  // instances.
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    cls.attr(kModeNames[i]) = mode_singletons().get_stored()[i];
  }
  register_name(m, "AttributeMode", cls);
}

// ---- ConceptUpsert

PyConceptUpsert make_concept(const StrArg& id, const StrArg& title, const timestamps::InstantArg& valid_from,
                             const StrArg& content, const OptStrArg& embedding_model,
                             const timestamps::InstantArg& valid_to, const BoolArg& retired, const OptStrArg& branch) {
  // Each argument is type-checked by its arg_ helper in turn, so a wrong-typed parameter is
  // reported before any instant or lineage error.
  connection::ConceptUpsert c;
  c.id = arg_str(id, "id");
  c.title = arg_str(title, "title");
  c.content = arg_str(content, "content");
  c.embedding_model = arg_opt_str(embedding_model, "embedding_model");
  c.retired = arg_bool(retired, "retired");
  // The lineage name is read now, but branch_id checks it only after both instants convert, so a
  // bad instant is reported before a bad branch name.
  std::optional<std::string> lineage = arg_opt_str(branch, "branch");
  // A None valid_from also becomes the open-end text; whether that is accepted is left to
  // normalized().
  c.valid_from = timestamps::to_canonical(valid_from);
  c.valid_to = timestamps::to_canonical(valid_to);
  // on_branch is called only when a lineage is named; None leaves the concept on the trunk.
  if (lineage) c = std::move(c).on_branch(branch::branch_id(std::move(*lineage)).str());
  // normalized() runs the remaining checks, and its error is raised as the matching Python
  // exception. So a PyConceptUpsert is only ever built from a normalised value.
  auto normalized = std::move(c).normalized();
  if (!normalized) errors::raise_db_error(std::move(normalized.error()));
  return PyConceptUpsert{std::move(*normalized)};
}

// The class is final, so Python code cannot subclass it; instances come only from make_concept or
// on_branch.
void register_concept_upsert(py::module_& m) {
  py::class_<PyConceptUpsert> cls(
      m, "ConceptUpsert",
      "ConceptUpsert(id, title, *, valid_from, content=..., embedding_model=None, valid_to=None, retired=False, "
      "branch=None)\n--\n\n"
      "The full desired state of one concept, checked and normalised when it is built. `valid_to` None (or OPEN) "
      "leaves the interval open; `branch` None writes on the trunk. Instants are aware datetimes or canonical "
      "text.\n\n"
      "Raises InvalidTimestampError for an instant that is not canonical (or a naive datetime), InvalidIdError for "
      "an empty `id` or one holding \"|\", and InvalidBranchIdError for a malformed lineage name.",
      py::is_final());
  // Binding make_concept through py::init makes the constructor raise exactly make_concept's
  // errors. Every parameter from valid_from on is keyword-only.
  def_constructor(cls, py::init(&make_concept), py::arg("id"), py::arg("title"), py::kw_only(), py::arg("valid_from"),
                  py::arg("content") = py::str(""), py::arg("embedding_model") = py::none(),
                  py::arg("valid_to") = py::none(), py::arg("retired") = py::bool_(false),
                  py::arg("branch") = py::none());
  cls.def_property_readonly("id", [](const PyConceptUpsert& c) { return text(c.value.id); },
                            "The concept's identifier.");
  cls.def_property_readonly("title", [](const PyConceptUpsert& c) { return text(c.value.title); },
                            "The concept's title.");
  cls.def_property_readonly("content", [](const PyConceptUpsert& c) { return text(c.value.content); },
                            "The concept's text; \"\" when none was given.");
  cls.def_property_readonly("embedding_model",
                            [](const PyConceptUpsert& c) { return optional_text(c.value.embedding_model); },
                            "The model the concept's embedding belongs to, or None.");
  // The getters convert the stored canonical text back to an aware UTC datetime on each access.
  cls.def_property_readonly("valid_from",
                            [](const PyConceptUpsert& c) { return timestamps::from_canonical(c.value.valid_from); },
                            "The start of the valid interval, an aware UTC datetime; None when it was given as the "
                            "open end.");
  cls.def_property_readonly("valid_to",
                            [](const PyConceptUpsert& c) { return timestamps::from_canonical(c.value.valid_to); },
                            "The end of the valid interval, or None when it is open.");
  cls.def_property_readonly("retired", [](const PyConceptUpsert& c) { return c.value.retired; },
                            "Whether this state retires the concept.");
  cls.def_property_readonly("branch", [](const PyConceptUpsert& c) { return optional_text(c.value.branch); },
                            "The lineage written to, or None for the trunk.");
  cls.def(
      "on_branch",
      [](const PyConceptUpsert& c, const StrArg& branch) {
        // The branch name goes through branch_id first, so a malformed name raises before any copy
        // is made.
        auto id = branch::branch_id(arg_str(branch, "branch"));
        // ConceptUpsert::on_branch is called on an rvalue, so the stored value is copied and the
        // copy moved in, which leaves this object unchanged.
        connection::ConceptUpsert copy = c.value;
        return PyConceptUpsert{std::move(copy).on_branch(id.str())};
      },
      py::arg("branch"),
      "on_branch($self, branch)\n--\n\n"
      "A copy of this concept on lineage `branch`, replacing any lineage it named.");
  cls.def("__repr__", [](const PyConceptUpsert& c) {
    // The representation shows the identifier, the title, both instants as quoted canonical text
    // and the retired flag. Content, embedding model and branch are left out.
    return fmt::format("ConceptUpsert(id={}, title={}, valid_from={}, valid_to={}, retired={})", quote(c.value.id),
                       quote(c.value.title), shown_instant(c.value.valid_from), shown_instant(c.value.valid_to),
                       c.value.retired ? "True" : "False");
  });
  def_equality(cls);
  register_name(m, "ConceptUpsert", cls);
}

// ---- EdgeAssertion

PyEdgeAssertion make_edge(const StrArg& source, const StrArg& target, const StrArg& edge_type,
                          const timestamps::InstantArg& valid_from, const timestamps::InstantArg& valid_to,
                          const FloatArg& weight, const StrArg& properties, const OptStrArg& branch) {
  // As with concepts, every argument is type-checked before any instant. Weight and properties are
  // stored without being judged.
  std::string src = arg_str(source, "source");
  std::string dst = arg_str(target, "target");
  std::string type = arg_str(edge_type, "edge_type");
  const double w = arg_float(weight, "weight");
  std::string props = arg_str(properties, "properties");
  std::optional<std::string> lineage = arg_opt_str(branch, "branch");
  // make receives the identifiers and the edge type unchecked; normalized() below rejects bad
  // ones.
  auto edge = orlith::graph::edge::EdgeAssertion::make(std::move(src), std::move(dst), std::move(type));
  // Instants before identifiers: a bad valid_from with an empty source is a timestamp error.
  edge.valid_from = timestamps::to_canonical(valid_from);
  edge.valid_to = timestamps::to_canonical(valid_to);
  edge.weight = w;
  edge.properties = std::move(props);
  // The lineage rule is the same as for concepts: a branch is applied only when named, and only
  // after its name passes branch_id.
  if (lineage) edge = std::move(edge).on_branch(branch::branch_id(std::move(*lineage)).str());
  auto normalized = std::move(edge).normalized();
  if (!normalized) errors::raise_db_error(std::move(normalized.error()));
  return PyEdgeAssertion{std::move(*normalized)};
}

void register_edge_assertion(py::module_& m) {
  py::class_<PyEdgeAssertion> cls(
      m, "EdgeAssertion",
      "EdgeAssertion(source, target, edge_type, *, valid_from, valid_to=None, weight=1.0, properties=..., "
      "branch=None)\n--\n\n"
      "One edge to write, checked and normalised when it is built. `valid_to` None (or OPEN) leaves the interval "
      "open; `properties` is a JSON text (default \"{}\"); `branch` None writes on the trunk. Weight and "
      "properties are judged when the edge is written. Instants are aware datetimes or canonical text.\n\n"
      "Raises InvalidTimestampError for an instant that is not canonical (or a naive datetime), InvalidIdError for "
      "an empty `source` or `target` or one holding \"|\", InvalidEdgeTypeError for an edge type outside "
      "[A-Z0-9]+, and InvalidBranchIdError for a malformed lineage name.",
      py::is_final());
  def_constructor(cls, py::init(&make_edge), py::arg("source"), py::arg("target"), py::arg("edge_type"),
                  py::kw_only(), py::arg("valid_from"), py::arg("valid_to") = py::none(),
                  py::arg("weight") = py::float_(1.0), py::arg("properties") = py::str("{}"),
                  py::arg("branch") = py::none());
  cls.def_property_readonly("source", [](const PyEdgeAssertion& e) { return text(e.value.source); },
                            "The identifier of the concept the edge leaves.");
  cls.def_property_readonly("target", [](const PyEdgeAssertion& e) { return text(e.value.target); },
                            "The identifier of the concept the edge reaches.");
  cls.def_property_readonly("edge_type", [](const PyEdgeAssertion& e) { return text(e.value.edge_type); },
                            "The edge type, [A-Z0-9]+.");
  cls.def_property_readonly("valid_from",
                            [](const PyEdgeAssertion& e) { return timestamps::from_canonical(e.value.valid_from); },
                            "The start of the valid interval, an aware UTC datetime; None when it was given as the "
                            "open end.");
  cls.def_property_readonly("valid_to",
                            [](const PyEdgeAssertion& e) { return timestamps::from_canonical(e.value.valid_to); },
                            "The end of the valid interval, or None when it is open.");
  // The weight is returned as given, since it is only judged when the edge is written.
  cls.def_property_readonly("weight", [](const PyEdgeAssertion& e) { return e.value.weight; },
                            "The edge weight; a cost in the path searches.");
  cls.def_property_readonly("properties", [](const PyEdgeAssertion& e) { return text(e.value.properties); },
                            "The edge's properties, a JSON text.");
  cls.def_property_readonly("branch", [](const PyEdgeAssertion& e) { return optional_text(e.value.branch); },
                            "The lineage written to, or None for the trunk.");
  cls.def(
      "on_branch",
      [](const PyEdgeAssertion& e, const StrArg& branch) {
        auto id = branch::branch_id(arg_str(branch, "branch"));
        // EdgeAssertion::on_branch is called on the const stored value and returns a new
        // assertion, so this object is not modified.
        return PyEdgeAssertion{e.value.on_branch(id.str())};
      },
      py::arg("branch"),
      "on_branch($self, branch)\n--\n\n"
      "A copy of this edge on lineage `branch`, replacing any lineage it named.");
  // The interval reuses the stored canonical texts directly, so no conversion or check runs again.
  cls.def(
      "interval",
      [](const PyEdgeAssertion& e) { return PyInterval{{e.value.valid_from, e.value.valid_to}}; },
      "interval($self)\n--\n\n"
      "The edge's valid-time interval.");
  cls.def("__repr__", [](const PyEdgeAssertion& e) {
    // The weight is shown through plain_float; properties and branch are left out of the
    // representation.
    return fmt::format("EdgeAssertion({} -> {}, {}, valid_from={}, valid_to={}, weight={})", quote(e.value.source),
                       quote(e.value.target), quote(e.value.edge_type), shown_instant(e.value.valid_from),
                       shown_instant(e.value.valid_to), plain_float(e.value.weight));
  });
  def_equality(cls);
  register_name(m, "EdgeAssertion", cls);
}

// ---- Annotation

void register_annotation(py::module_& m) {
  // An annotation is built with no check beyond each argument being a str, so an empty label or a
  // value that is not JSON is accepted here.
  py::class_<PyAnnotation> cls(
      m, "Annotation",
      "Annotation(concept_id, label, value)\n--\n\n"
      "One derived analytics value of a concept. `label` is namespaced by convention (louvain.community, "
      "kcore.shell); `value` is a JSON-encoded payload, opaque to the ledger. Writing the same concept and label "
      "again replaces the value.",
      py::is_final());
  def_constructor(
      cls,
      py::init([](const StrArg& concept_id, const StrArg& label, const StrArg& value) {
        // The three strings are read in the order concept_id, label, value, so a wrong-typed
        // concept_id is reported first.
        return PyAnnotation{{arg_str(concept_id, "concept_id"), arg_str(label, "label"), arg_str(value, "value")}};
      }),
      py::arg("concept_id"), py::arg("label"), py::arg("value"));
  cls.def_property_readonly("concept_id", [](const PyAnnotation& a) { return text(a.value.concept_id); },
                            "The concept annotated.");
  cls.def_property_readonly("label", [](const PyAnnotation& a) { return text(a.value.label); },
                            "The annotation's label, namespaced by convention.");
  cls.def_property_readonly("value", [](const PyAnnotation& a) { return text(a.value.value); },
                            "The JSON-encoded payload.");
  cls.def("__repr__", [](const PyAnnotation& a) {
    return fmt::format("Annotation(concept_id={}, label={}, value={})", quote(a.value.concept_id),
                       quote(a.value.label), quote(a.value.value));
  });
  def_equality(cls);
  register_name(m, "Annotation", cls);
}

// ---- Interval

void register_interval(py::module_& m) {
  py::class_<PyInterval> cls(m, "Interval",
                             "Interval(valid_from, valid_to=None)\n--\n\n"
                             "A half-open valid-time interval [valid_from, valid_to); `valid_to` None (or OPEN) "
                             "leaves it open. The order of the two ends is not checked: an interval that ends "
                             "before it starts contains nothing.",
                             py::is_final());
  def_constructor(
      cls,
      py::init([](const timestamps::InstantArg& valid_from, const timestamps::InstantArg& valid_to) {
        // Both ends go through to_canonical, so an omitted valid_to and an explicit None both
        // become the open end. The two ends are never compared with each other.
        std::string from = timestamps::to_canonical(valid_from);
        std::string to = timestamps::to_canonical(valid_to);
        return PyInterval{{std::move(from), std::move(to)}};
      }),
      py::arg("valid_from"), py::arg("valid_to") = py::none());
  cls.def_property_readonly("valid_from",
                            [](const PyInterval& i) { return timestamps::from_canonical(i.value.valid_from); },
                            "The start, an aware UTC datetime; None when it is the open end.");
  cls.def_property_readonly("valid_to",
                            [](const PyInterval& i) { return timestamps::from_canonical(i.value.valid_to); },
                            "The end of the valid interval, or None when it is open.");
  // The end is compared with the open-end text, which a None or OPEN valid_to became in the
  // constructor.
  cls.def(
      "is_open", [](const PyInterval& i) { return i.value.valid_to == util::timestamp::kOpenEnd; },
      "is_open($self)\n--\n\n"
      "Whether the interval has no end.");
  cls.def(
      "contains",
      [](const PyInterval& i, const timestamps::InstantArg& ts) {
        // ts also goes through to_canonical, so None becomes the open-end text. The test compares
        // canonical texts byte by byte; with fixed-width, zero-padded UTC fields, that order
        // matches time order.
        const std::string at = timestamps::to_canonical(ts);
        return i.value.valid_from <= at && at < i.value.valid_to;
      },
      py::arg("ts"),
      "contains($self, ts)\n--\n\n"
      "Whether valid_from <= ts < valid_to.");
  cls.def(
      "overlaps",
      [](const PyInterval& i, const Typed<"orlith.Interval">& other) {
        // arg_instance rejects anything but an Interval, naming the parameter "other"; the overlap
        // test itself is the engine's.
        return i.value.overlaps(arg_instance<PyInterval>(other, "other", "Interval").value);
      },
      py::arg("other"),
      "overlaps($self, other)\n--\n\n"
      "Whether the two intervals share an instant; touching intervals do not.");
  cls.def("__repr__", [](const PyInterval& i) {
    return fmt::format("Interval(valid_from={}, valid_to={})", shown_instant(i.value.valid_from),
                       shown_instant(i.value.valid_to));
  });
  def_equality(cls);
  register_name(m, "Interval", cls);
}

// ---- embeddings

constexpr const char* kEmbeddingType = "expected a sequence of floats or packed little-endian float32 bytes, got ";

// A double narrowed to float32, values past its range becoming infinities (a plain
// conversion of an out-of-range double is undefined behaviour).
float narrow(double d) {
  // Halfway between FLT_MAX and the next power of two: from here on, rounding gives inf.
  constexpr double kOverflow = 3.4028235677973366e38;
  // Below that bound, static_cast rounds to the nearest float, so doubles between FLT_MAX and the
  // bound become FLT_MAX. NaN and the infinities pass through the cast unchanged.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (std::isfinite(d) && std::fabs(d) >= kOverflow) return d > 0 ? kInf : -kInf;
  return static_cast<float>(d);
}

// Test hook: each stored float32 is widened to a Python float, so a caller sees the precision that
// narrow drops.
py::list embedding_list(const py::object& value) {
  py::list out;
  for (float f : coerce_embedding(value)) out.append(py::float_(static_cast<double>(f)));
  return out;
}

}  // namespace

// This returns the shared singleton for the mode, so Python identity checks against the
// AttributeMode members hold.
py::object attribute_mode(AttributeMode mode) { return mode_singletons().get_stored()[static_cast<std::size_t>(mode)]; }

std::vector<float> coerce_embedding(py::handle value) {
  // A str is refused before the sequence path, since a str is itself a sequence; this way it is
  // turned away at once with its type name.
  if (PyUnicode_Check(value.ptr())) raise_new(PyExc_TypeError, std::string(kEmbeddingType) + "str");
  if (PyBytes_Check(value.ptr())) {
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr()));
    // Each float takes 4 bytes: 8 bytes give two floats, 6 bytes are refused, and empty bytes give
    // an empty embedding.
    if (size % 4 != 0) {
      raise_new(PyExc_ValueError,
                fmt::format("packed float32 buffer has {} bytes, which is not a multiple of 4 \u2014              "
                            "check the dtype (expected little-endian float32, e.g.              "
                            "arr.astype(\"<f4\").tobytes())",
                            size));
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(value.ptr()));
    std::vector<float> out(size / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const unsigned char* b = bytes + 4 * i;
      // The bit pattern is assembled from the bytes least significant first, so the result is
      // little-endian whatever the host's byte order. memcpy then reinterprets the bits as a
      // float.
      const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                                 static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
      std::memcpy(&out[i], &bits, sizeof(float));
    }
    return out;
  }
  const std::string refusal = std::string(kEmbeddingType) + type_name(value);
  // Anything that is not a sequence gets the TypeError naming its type, built once above for every
  // refusal below.
  if (!PySequence_Check(value.ptr())) raise_new(PyExc_TypeError, refusal);
  const Py_ssize_t n = PySequence_Size(value.ptr());
  // If a sequence's length cannot be read, its error is cleared and replaced by the same
  // TypeError.
  if (n < 0) {
    PyErr_Clear();
    raise_new(PyExc_TypeError, refusal);
  }
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A failed item fetch yields -1.0 with an error pending, so it takes the same path as an item
    // with no float conversion.
    PyObject* item = PySequence_GetItem(value.ptr(), i);
    double d = item != nullptr ? PyFloat_AsDouble(item) : -1.0;
    // The item reference is released before the error check; Py_XDECREF accepts the null from a
    // failed fetch.
    Py_XDECREF(item);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      raise_new(PyExc_TypeError, refusal);
    }
    // Each element is narrowed to float32, and a finite value past float32's range becomes a
    // signed infinity.
    out.push_back(narrow(d));
  }
  return out;
}

void register_values(py::module_& m) {
  // AttributeMode is registered first, so its singletons exist before any other value type or
  // result getter asks for them.
  register_attribute_mode(m);
  register_concept_upsert(m);
  register_edge_assertion(m);
  register_annotation(m);
  register_interval(m);
  // OPEN is the open-end text as a Python str, so passing it where an instant is expected takes
  // to_canonical's string path.
  register_name(m, "OPEN", py::str(std::string(util::timestamp::kOpenEnd)));
  // This test hook exposes coerce_embedding's result, widened, for any object.
  register_function(m, "_coerce_embedding", &embedding_list,
                    "_coerce_embedding(obj)\n--\n\n"
                    "The 32-bit floats the ledger would store for `obj`, widened back to Python floats. A test hook.",
                    py::arg("obj"));
}

}  // namespace orlith::py_binding::values
