// What the Python surface needs for searches: the hit class VectorHit, the strategy
// enumeration FilterStrategy, and the model-name conversion every method taking a
// model name goes through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "graph/vector_filter.h"
#include "vector/hybrid.h"
#include "vector/model.h"
#include "vector/search.h"

namespace orlith::py_binding::vector {

namespace py = pybind11;

struct PyVectorHit {
  std::string concept_id;
  double score = 0.0;
  std::optional<std::uint64_t> vector_rank;  // hybrid hits only
  std::optional<std::uint64_t> keyword_rank;

  // A vector hit: the 32-bit distance widened exactly, no ranks.
  static PyVectorHit of(orlith::vector::search::VectorSearchResult hit);
  // A fused hit, all four fields as the engine gives them.
  static PyVectorHit of(orlith::vector::hybrid::HybridHit hit);
};

// The engine's numbers of the strategies (0 and 1) are also their Python values.
using FilterStrategy = orlith::graph::vector_filter::VectorFilterStrategy;

struct PyFilterStrategy {
  FilterStrategy strategy;
};

// The one member object of `strategy`, the same on every call.
py::object filter_strategy(FilterStrategy strategy);

struct PyCostEstimate {
  orlith::graph::vector_filter::CostEstimate value;
};

// The engine's ModelName for a Python model name; a refused name raises
// InvalidModelNameError (its `model` the name). Runs with the interpreter lock held,
// during argument conversion, so a bad name never reaches the handle.
orlith::vector::model::ModelName model_name(std::string text);

// Registers VectorHit, FilterStrategy, CostEstimate and RRF_K, in that order.
void register_vector(py::module_& m);

}  // namespace orlith::py_binding::vector
