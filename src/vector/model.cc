// The model-name rule and the names derived from a model.
#include "vector/model.h"

#include "util/template_fill.h"

namespace orlith::vector::model {

namespace {

constexpr std::string_view kTable = "embeddings_{}";
constexpr std::string_view kIndex = "idx_embeddings_{}_vec";

bool lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

error::Result<ModelName> ModelName::make(std::string_view text) {
  // Byte tests suffice: any byte of a non-ASCII character lies outside every allowed
  // range, so such a name is refused wherever the character stands.
  bool ok = !text.empty() && text.size() <= kMaxModelNameBytes && lower_letter(text.front());
  for (std::size_t i = 1; ok && i < text.size(); ++i) {
    char c = text[i];
    ok = lower_letter(c) || digit(c) || c == '_';
  }
  if (!ok) return std::unexpected(error::DbError::invalid_model_name(std::string(text)));
  return ModelName(std::string(text));
}

std::string ModelName::table() const { return util::fill(kTable, {name_}); }

std::string ModelName::index() const { return util::fill(kIndex, {name_}); }

}  // namespace orlith::vector::model
