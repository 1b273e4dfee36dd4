// The validated name of an embedding model. Its table and vector-index names are
// spliced into SQL text, which is safe only because every name passes the check here.
#pragma once

#include <string>
#include <string_view>

#include "error/db_error.h"

namespace orlith::vector::model {

inline constexpr std::size_t kMaxModelNameBytes = 48;

class ModelName {
 public:
  // 1 to 48 bytes: a lower-case ASCII letter, then lower-case ASCII letters, digits and
  // underscores. Anything else is `InvalidModelName` with the text as given.
  static error::Result<ModelName> make(std::string_view text);

  const std::string& str() const { return name_; }
  std::string to_string() const { return name_; }
  // "embeddings_<name>": the model's table.
  std::string table() const;
  // "idx_embeddings_<name>_vec": the model's vector index.
  std::string index() const;

  bool operator==(const ModelName&) const = default;
  auto operator<=>(const ModelName&) const = default;

 private:
  explicit ModelName(std::string name) : name_(std::move(name)) {}

  std::string name_;
};

}  // namespace orlith::vector::model
