// The ReadPlan class: its keyword-only constructor converts and checks every argument
// once, so Database.edges forwards the engine plan as it is.
#include "plan.h"

#include <fmt/format.h>

#include "args.h"
#include "branch.h"
#include "classes.h"
#include "module.h"
#include "timestamps.h"
#include "util/display.h"

namespace orlith::py_binding::plan {
namespace {

// An option in the form "None" or "Some(...)", texts quoted.
std::string shown(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", util::display::quote(*value)) : "None";
}

// The limit prints unquoted, so limit=5 reads Some(5) and no limit reads None, unlike the quoted
// texts of the overload above.
std::string shown(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

// Turns a stored canonical instant back into the Python value that timestamps::from_canonical
// gives. An unset instant reads as None, which is why the valid and recorded properties can return
// None.
py::object instant(const std::optional<std::string>& canonical) {
  if (!canonical) return py::none();
  return timestamps::from_canonical(*canonical);
}

// Converts each argument once, in this order: branch text, limit, the branch's form through
// branch_id, then valid, then recorded. A bad branch type is therefore reported before a bad
// limit. The engine plan is then filled field by field and moved into the wrapper.
PyReadPlan make_plan(const OptStrArg& branch, const timestamps::InstantArg& valid,
                     const timestamps::InstantArg& recorded, const OptIntArg& limit) {
  std::optional<std::string> lineage = arg_opt_str(branch, "branch");
  std::optional<std::uint64_t> rows = arg_opt_u64(limit, "limit");
  orlith::plan::ReadPlan plan;
  // on() is called only when a name was given. Without one, the plan keeps the lineage it was
  // constructed with, which the branch property reads back through optional_text.
  if (lineage) plan = plan.on(branch::branch_id(std::move(*lineage)).str());
  // valid is set only when it is not None. recorded goes through to_canonical_opt unconditionally,
  // so None for recorded passes through as an empty option.
  if (!valid.is_none()) plan.valid = timestamps::to_canonical(valid);
  plan.recorded = timestamps::to_canonical_opt(recorded);
  plan.limit = rows;
  return PyReadPlan{std::move(plan)};
}

}  // namespace

void register_plan(py::module_& m) {
  py::class_<PyReadPlan> cls(
      m, "ReadPlan",
      "ReadPlan(*, branch=None, valid=None, recorded=None, limit=None)\n--\n\n"
      "What an edge listing reads: the lineage `branch` (None: the trunk), the valid instant `valid` (None: "
      "now), the recorded instant `recorded` (None: the current belief) and at most `limit` rows (None: all). "
      "An unknown lineage is refused when the plan is used.",
      py::is_final());
  // Every parameter follows kw_only, so ReadPlan('main') is a TypeError and each field must be
  // named. All of them default to None.
  def_constructor(cls, py::init(&make_plan), py::kw_only(), py::arg("branch") = py::none(),
                  py::arg("valid") = py::none(), py::arg("recorded") = py::none(), py::arg("limit") = py::none());
  cls.def_property_readonly("branch", [](const PyReadPlan& p) { return optional_text(p.value.branch); },
                            "The lineage read, or None for the trunk.");
  cls.def_property_readonly("valid", [](const PyReadPlan& p) { return instant(p.value.valid); },
                            "The valid instant, or None for now (also for a plan given OPEN).");
  cls.def_property_readonly("recorded", [](const PyReadPlan& p) { return instant(p.value.recorded); },
                            "The recorded instant, or None for the current belief.");
  cls.def_property_readonly(
      "limit",
      [](const PyReadPlan& p) -> py::object {
        // The engine keeps the limit as an optional u64. Unset means all rows and is returned as
        // None. Otherwise it becomes a Python int, e.g. 5.
        if (!p.value.limit) return py::none();
        return py::int_(*p.value.limit);
      },
      "The most rows read, or None for all.");
  cls.def("__repr__", [](const PyReadPlan& p) {
    return fmt::format("ReadPlan(branch={}, valid={}, recorded={}, limit={})", shown(p.value.branch),
                       shown(p.value.valid), shown(p.value.recorded), shown(p.value.limit));
  });
  def_equality(cls);
  register_name(m, "ReadPlan", cls);
}

}  // namespace orlith::py_binding::plan
