// The chunked bulk writes from Python: the CancelToken class, the bridge that turns a
// Python progress callable into the engine's progress callback (keeping what it
// raises for the caller), and the four Database methods built on them.
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "connection/bulk.h"
#include "database.h"

namespace orlith::py_binding::bulk {

namespace py = pybind11;

// Shares its flag with every bulk write it is handed to.
struct PyCancelToken {
  connection::CancelToken token;
};

// Adds bulk_import, write_concepts and write_analytics_annotations, in that order.
void register_chunked_writes(py::class_<database::PyDatabase, std::unique_ptr<database::PyDatabase>>& cls);
// Adds upsert_embeddings, which the class lists among the embedding methods.
void register_embedding_upsert(py::class_<database::PyDatabase, std::unique_ptr<database::PyDatabase>>& cls);

// Registers CancelToken.
void register_cancel_token(py::module_& m);

}  // namespace orlith::py_binding::bulk
