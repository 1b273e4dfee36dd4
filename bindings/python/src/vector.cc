// The search result classes. A hit's score means different things by search (a
// distance from the vector searches, a fused score from the hybrid one), so the
// class says so rather than the number.
#include "vector.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <pybind11/gil_safe_call_once.h>

#include "args.h"
#include "classes.h"
#include "errors.h"
#include "module.h"
#include "util/display.h"

namespace orlith::py_binding::vector {
namespace {

// The position of each name is the strategy's engine number, so 0 is POST_FILTER and 1 is
// PRE_FILTER_CTE; the class attributes, the reprs and filter_strategy all index this array by that
// number, so its order must follow the enumeration.
constexpr std::array<const char*, 2> kStrategyNames = {"POST_FILTER", "PRE_FILTER_CTE"};

// Holds the two FilterStrategy member objects once they are made, created once under the
// interpreter lock; register_filter_strategy fills it, and filter_strategy and
// CostEstimate.strategy read it, so those reads need registration to have run first.
py::gil_safe_call_once_and_store<std::array<py::object, 2>>& strategy_singletons() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::array<py::object, 2>> cell;
  return cell;
}

// An absent rank becomes None rather than 0, so a caller can tell a missed arm from a rank.
py::object optional_rank(const std::optional<std::uint64_t>& rank) {
  if (!rank) return py::none();
  return py::int_(*rank);
}

void register_vector_hit(py::module_& m) {
  // Final, so Python code cannot subclass it; all four attributes are read-only views of the C++
  // struct.
  py::class_<PyVectorHit> cls(
      m, "VectorHit",
      "One search hit. `score` means different things by search: from search_vector and search_filtered it is "
      "the cosine distance, smaller is closer, and the list arrives ascending; from hybrid_search it is the "
      "fused reciprocal-rank score, larger is better, and the list arrives descending. Both lists arrive "
      "sorted.",
      py::is_final());
  cls.def_property_readonly("concept_id", [](const PyVectorHit& h) { return text(h.concept_id); },
                            "The concept found.");
  cls.def_property_readonly("score", [](const PyVectorHit& h) { return h.score; },
                            "The hit's score; see the class docstring for what it means by search.");
  cls.def_property_readonly(
      "vector_rank", [](const PyVectorHit& h) { return optional_rank(h.vector_rank); },
      "The 1-based rank in the vector arm of a hybrid search, or None when that arm missed the concept (always "
      "None outside hybrid_search). A hit both arms found is a different kind of hit from one only the keyword "
      "arm found, which the fused score alone cannot say.");
  cls.def_property_readonly(
      "keyword_rank", [](const PyVectorHit& h) { return optional_rank(h.keyword_rank); },
      "The 1-based rank in the keyword arm of a hybrid search, or None when that arm missed the concept (always "
      "None outside hybrid_search).");
  // The repr shows only the id and score; the two ranks are left out.
  cls.def("__repr__", [](const PyVectorHit& h) {
    return fmt::format("<orlith.VectorHit {} score={}>", util::display::quote(h.concept_id),
                       util::display::plain_float(h.score));
  });
  register_name(m, "VectorHit", cls);
}

void register_filter_strategy(py::module_& m) {
  py::class_<PyFilterStrategy> cls(m, "FilterStrategy",
                                   "Which way `search_filtered` combined the vector index and the traversal.",
                                   py::is_final());
  // int() gives the engine number, 0 or 1, which is also the index into kStrategyNames.
  cls.def("__int__", [](const PyFilterStrategy& s) { return static_cast<int>(s.strategy); });
  cls.def("__repr__", [](const PyFilterStrategy& s) {
    return std::string("FilterStrategy.") + kStrategyNames[static_cast<std::size_t>(s.strategy)];
  });
  // Equality goes by the engine number, so two wrappers of the same strategy compare equal even
  // when they are distinct objects.
  def_member_equality(cls, [](const PyFilterStrategy& s) { return static_cast<int>(s.strategy); });
  // The two members are built once; a later call of this function keeps the objects already
  // stored, so identity checks against earlier members still hold.
  strategy_singletons().call_once_and_store_result([] {
    return std::array<py::object, 2>{py::cast(PyFilterStrategy{FilterStrategy::PostFilter}),
                                     py::cast(PyFilterStrategy{FilterStrategy::PreFilterCTE})};
  });
  // The class attributes are the stored objects themselves, so `FilterStrategy.POST_FILTER is
  // filter_strategy(PostFilter)` is true.
  for (std::size_t i = 0; i < kStrategyNames.size(); ++i) {
    cls.attr(kStrategyNames[i]) = strategy_singletons().get_stored()[i];
  }
  register_name(m, "FilterStrategy", cls);
}

void register_cost_estimate(py::module_& m) {
  py::class_<PyCostEstimate> cls(
      m, "CostEstimate",
      "The filtered-search planner's decision and the arithmetic behind it: the second element of what "
      "search_filtered returns.",
      py::is_final());
  // Returns the shared member object rather than a fresh wrapper, so `c.strategy is
  // FilterStrategy.PRE_FILTER_CTE` works.
  cls.def_property_readonly(
      "strategy", [](const PyCostEstimate& c) { return filter_strategy(c.value.strategy); },
      "The strategy the search used: the planner's choice, or the one the caller forced.");
  cls.def_property_readonly("candidates", [](const PyCostEstimate& c) { return c.value.candidates; },
                            "How many candidates the walk probe found.");
  cls.def_property_readonly(
      "candidates_capped", [](const PyCostEstimate& c) { return c.value.candidates_capped; },
      "True when the probe hit its cap (probe_cap), so `candidates` is only a lower bound.");
  cls.def_property_readonly("post_filter_bytes", [](const PyCostEstimate& c) { return c.value.post_filter_bytes; },
                            "The planner's byte cost of the post-filter strategy.");
  cls.def_property_readonly("pre_filter_bytes", [](const PyCostEstimate& c) { return c.value.pre_filter_bytes; },
                            "The planner's byte cost of the pre-filter strategy.");
  cls.def_property_readonly(
      "k_prime", [](const PyCostEstimate& c) { return c.value.k_prime; },
      "The inflated result count that POST_FILTER would request from the vector index.");
  // A capped probe shows a trailing plus, as in candidates=500+, since the count is then only a
  // lower bound.
  cls.def("__repr__", [](const PyCostEstimate& c) {
    return fmt::format("<orlith.CostEstimate strategy={} candidates={}{}>",
                       kStrategyNames[static_cast<std::size_t>(c.value.strategy)], c.value.candidates,
                       c.value.candidates_capped ? "+" : "");
  });
  register_name(m, "CostEstimate", cls);
}

}  // namespace

// The engine's float score is widened to double, which is exact; the ranks stay empty because a
// plain vector search has no arms.
PyVectorHit PyVectorHit::of(orlith::vector::search::VectorSearchResult hit) {
  return PyVectorHit{std::move(hit.concept_id), static_cast<double>(hit.score), std::nullopt, std::nullopt};
}

PyVectorHit PyVectorHit::of(orlith::vector::hybrid::HybridHit hit) {
  return PyVectorHit{std::move(hit.concept_id), hit.score, hit.vector_rank, hit.keyword_rank};
}

// Indexes the stored pair by the engine number, so strategy 1 gives the same PRE_FILTER_CTE object
// every time.
py::object filter_strategy(FilterStrategy strategy) {
  return strategy_singletons().get_stored()[static_cast<std::size_t>(strategy)];
}

// A refused name goes to errors::raise_db_error, which raises a Python exception, so the
// dereference below is reached only for a name that was made.
orlith::vector::model::ModelName model_name(std::string text) {
  auto name = orlith::vector::model::ModelName::make(text);
  if (!name) errors::raise_db_error(std::move(name.error()));
  return std::move(*name);
}

void register_vector(py::module_& m) {
  register_vector_hit(m);
  register_filter_strategy(m);
  register_cost_estimate(m);
  // RRF_K is exposed as a plain Python int, the constant the hybrid search uses in its
  // reciprocal-rank fusion.
  register_name(m, "RRF_K", py::int_(orlith::vector::hybrid::kRrfK));
}

}  // namespace orlith::py_binding::vector
