// The lineage-name check of the binding, and the lineage classes Branch and
// Divergence with the conversions of lineage lists, diffs and ancestry.
#include "branch.h"

#include <string_view>

#include <fmt/format.h>

#include "args.h"
#include "classes.h"
#include "errors.h"
#include "module.h"
#include "timestamps.h"
#include "util/display.h"

namespace orlith::py_binding::branch {
namespace {

// Counted in UTF-8 bytes, not characters: 64 two-byte characters such as "é" make 128 bytes and
// pass, while 65 make 130 and are refused.
constexpr std::size_t kMaxBytes = 128;

// The C0 controls, DEL and the C1 controls. Tab, line feed and U+0085 fall here, so they are
// refused anywhere in a name, not only at its ends.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Unicode's White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Walks the name one code point at a time, keeping the first and the last. Any control character
// ends the walk early with a refusal. Only the two ends are then tested for whitespace. For
// example, "main" passes, "my branch" passes because its inner space is allowed, and "main " fails
// on its last code point U+0020.
bool acceptable(std::string_view text) {
  if (text.empty() || text.size() > kMaxBytes) return false;
  char32_t first = 0;
  char32_t last = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = util::display::decode_utf8(text, i, cp);
    if (len == 0) return false;  // a Python str always encodes cleanly; anything else is refused
    if (is_control(cp)) return false;
    // Reading `i` before it advances means only the code point at offset 0 is taken as the first.
    if (i == 0) first = cp;
    last = cp;
    i += len;
  }
  // An empty name never reaches this point, so `first` and `last` always hold real code points
  // here.
  return !is_white_space(first) && !is_white_space(last);
}

// Lineages without a fork instant, such as the trunk, give None. A stored instant in a
// non-canonical form raises from from_canonical.
py::object optional_instant(const std::optional<std::string>& canonical) {
  if (!canonical) return py::none();
  return timestamps::from_canonical(*canonical);
}

// Each getter converts on access, so a bad stored instant raises only when that property is read.
void register_branch_class(py::module_& m) {
  py::class_<PyBranch> cls(m, "Branch",
                           "One lineage: its name, the lineage it forked from and when. The trunk is \"main\" "
                           "and has neither a parent nor a fork instant.",
                           py::is_final());
  cls.def_property_readonly("id", [](const PyBranch& b) { return text(b.value.id.str()); }, "The lineage's name.");
  cls.def_property_readonly(
      "parent",
      [](const PyBranch& b) -> py::object {
        if (!b.value.parent) return py::none();
        return text(b.value.parent->str());
      },
      "The lineage it forked from, or None for the trunk.");
  cls.def_property_readonly(
      "forked_at", [](const PyBranch& b) { return optional_instant(b.value.forked_at); },
      "The visibility cutoff: the lineage sees its parent's history up to and including this instant and "
      "nothing the parent records later. None for the trunk.");
  cls.def_property_readonly(
      "created_at", [](const PyBranch& b) { return timestamps::from_canonical(b.value.created_at); },
      "When the lineage's row was written. It equals `forked_at` for every lineage fork() creates; the trunk's "
      "is stamped during migration, before the database's clock is settled, so it is not comparable with "
      "recorded_at on a database opened with an injected clock.");
  cls.def_property_readonly(
      "is_main", [](const PyBranch& b) { return b.value.id.str() == "main"; }, "Whether this is the trunk, \"main\".");
  // The trunk is recognised by having no parent. A forked lineage with no fork instant prints "?"
  // in its place.
  cls.def("__repr__", [](const PyBranch& b) {
    if (!b.value.parent) return fmt::format("<orlith.Branch {} (trunk)>", b.value.id.str());
    return fmt::format("<orlith.Branch {} from {} at {}>", b.value.id.str(), b.value.parent->str(),
                       b.value.forked_at ? *b.value.forked_at : std::string("?"));
  });
  register_name(m, "Branch", cls);
}

// Registered with is_final, like Branch, so Python code cannot subclass it. def_equality gives it
// value comparison.
void register_divergence(py::module_& m) {
  py::class_<PyDivergence> cls(
      m, "Divergence",
      "One row of lineage a's belief that lineage b does not share. `branch_id` names the lineage that wrote "
      "the row, which need not be either side of the diff. A closed `valid_to` is often the whole divergence: "
      "a lineage that retires an inherited edge differs from its parent only there.",
      py::is_final());
  cls.def_property_readonly("source_id", [](const PyDivergence& d) { return text(d.value.source_id); },
                            "The identifier of the concept the edge leaves.");
  cls.def_property_readonly("target_id", [](const PyDivergence& d) { return text(d.value.target_id); },
                            "The identifier of the concept the edge reaches.");
  cls.def_property_readonly("edge_type", [](const PyDivergence& d) { return text(d.value.edge_type); },
                            "The edge type.");
  cls.def_property_readonly("valid_from",
                            [](const PyDivergence& d) { return timestamps::from_canonical(d.value.valid_from); },
                            "The start of the valid interval, an aware UTC datetime.");
  cls.def_property_readonly("valid_to",
                            [](const PyDivergence& d) { return timestamps::from_canonical(d.value.valid_to); },
                            "The end of the interval, or None when it is open.");
  cls.def_property_readonly("weight", [](const PyDivergence& d) { return d.value.weight; },
                            "The edge weight.");
  cls.def_property_readonly("branch_id", [](const PyDivergence& d) { return text(d.value.branch_id); },
                            "The lineage that wrote the row.");
  cls.def("__repr__", [](const PyDivergence& d) {
    return fmt::format("<orlith.Divergence {}->{} type={} on {} w={}>", d.value.source_id, d.value.target_id,
                       util::display::quote(d.value.edge_type), d.value.branch_id,
                       util::display::plain_float(d.value.weight));
  });
  def_equality(cls);
  register_name(m, "Divergence", cls);
}

}  // namespace

// Takes the vector by value so each Branch can be moved into its wrapper instead of copied.
py::list branches_to_py(std::vector<orlith::branch::Branch> branches) {
  py::list out;
  for (auto& b : branches) out.append(py::cast(PyBranch{std::move(b)}));
  return out;
}

py::list divergences_to_py(std::vector<orlith::branch::Divergence> rows) {
  py::list out;
  for (auto& d : rows) out.append(py::cast(PyDivergence{std::move(d)}));
  return out;
}

// Every cutoff is converted here, at once. A single non-canonical stamp therefore fails the whole
// list rather than one later read.
py::list ancestry_to_py(const std::vector<orlith::graph::lineage::Ancestor>& steps) {
  py::list out;
  for (const auto& step : steps) {
    // Each tuple is (lineage name, distance, cutoff), with None as the cutoff for a step that has
    // none.
    out.append(py::make_tuple(text(step.branch_id), step.dist, optional_instant(step.cutoff)));
  }
  return out;
}

// Branch is registered before Divergence.
void register_branch(py::module_& m) {
  register_branch_class(m);
  register_divergence(m);
}

// Checks only the shape of the name, never whether the lineage exists. A refused name is moved
// into the InvalidBranchIdError raised through the engine's error path.
orlith::branch::BranchId branch_id(std::string text) {
  if (!acceptable(text)) errors::raise_db_error(error::DbError::invalid_branch_id(std::move(text)));
  return orlith::branch::BranchId(std::move(text));
}

}  // namespace orlith::py_binding::branch
