// The value classes a Python caller builds and hands to Database methods, each built
// already normalised so that the write methods only forward it: EdgeAssertion,
// ConceptUpsert, Annotation, Interval and AttributeMode, with OPEN and the embedding
// coercion.
#pragma once

#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "args.h"
#include "connection/annotation.h"
#include "connection/concept_upsert.h"
#include "graph/edge.h"
#include "temporal/interval.h"

namespace orlith::py_binding::values {

namespace py = pybind11;

struct PyEdgeAssertion {
  orlith::graph::edge::EdgeAssertion value;  // normalised
};

struct PyConceptUpsert {
  connection::ConceptUpsert value;  // normalised
};

struct PyAnnotation {
  connection::Annotation value;
};

struct PyInterval {
  orlith::temporal::interval::Interval value;  // canonical texts, the open end as its sentinel
};

// Which node text a traversal returns; the numbers are part of the Python face.
enum class AttributeMode : std::uint8_t { Current = 0, AtTime = 1, Omit = 2 };

struct PyAttributeMode {
  AttributeMode mode;
};

// The singleton object of a mode.
py::object attribute_mode(AttributeMode mode);

// The parameters these conversions read, as the calls that do not fit name them.
using EdgesArg = Typed<"collections.abc.Sequence[orlith.EdgeAssertion]">;
using ConceptsArg = Typed<"collections.abc.Sequence[orlith.ConceptUpsert]">;
using AnnotationsArg = Typed<"collections.abc.Sequence[orlith.Annotation]">;
using EmbeddingArg = Typed<"collections.abc.Sequence[float] | bytes">;

// A Python value as 32-bit floats: packed little-endian bytes, or any sequence of
// numbers. A str, a non-sequence or an item that is no number is a TypeError; bytes
// whose length is not a multiple of 4 a ValueError. The length is not checked here.
std::vector<float> coerce_embedding(py::handle value);

// Registers AttributeMode, ConceptUpsert, EdgeAssertion, Annotation, Interval, OPEN
// and _coerce_embedding, in that order.
void register_values(py::module_& m);

}  // namespace orlith::py_binding::values
