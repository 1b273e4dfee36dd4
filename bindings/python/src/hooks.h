// The test hooks: a settable engine clock, and the raising of any DbError variant with
// fixed sample fields, so a test can observe what a caller could not otherwise provoke.
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "util/clock.h"

namespace orlith::py_binding::hooks {

namespace py = pybind11;

// _FakeClock: one engine FakeClock, shared with every ledger opened with it.
struct PyFakeClock {
  std::shared_ptr<util::clock::FakeClock> clock;
};

// Registers _FakeClock, _db_error_variants and _raise_db_error, in that order.
void register_hooks(py::module_& m);

}  // namespace orlith::py_binding::hooks
