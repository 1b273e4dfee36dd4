// The identifier rule.
#include "util/ids.h"

#include <string>

namespace orlith::util::ids {
namespace {

constexpr std::string_view kEmpty = "identifier is empty";
// The reserved character in quoted character form, then the list of all reserved
// characters; there is only the one.
constexpr std::string_view kReservedBar =
    "identifier contains the reserved character '|'; ['|'] delimits the transaction-log entity key, so an id "
    "carrying one is ambiguous";
constexpr std::string_view kNul =
    "identifier contains U+0000, which the transaction log cannot carry: it would read back as a different id";

}  // namespace

Result<void> validate_id(std::string_view id) {
  if (id.empty()) return std::unexpected(DbError::invalid_id(std::string(id), std::string(kEmpty)));
  // Both characters are ASCII, so a byte scan finds exactly the characters: no UTF-8
  // sequence contains a byte below 0x80.
  for (char c : id) {
    if (c == '|') return std::unexpected(DbError::invalid_id(std::string(id), std::string(kReservedBar)));
    if (c == '\0') return std::unexpected(DbError::invalid_id(std::string(id), std::string(kNul)));
  }
  return {};
}

}  // namespace orlith::util::ids
