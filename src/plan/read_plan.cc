// ReadPlan is a plain record; this holds its one derivation.
#include "plan/read_plan.h"

#include <utility>

namespace orlith::plan {

ReadPlan ReadPlan::on(std::string branch) const {
  ReadPlan plan = *this;
  plan.branch = std::move(branch);
  return plan;
}

}  // namespace orlith::plan
