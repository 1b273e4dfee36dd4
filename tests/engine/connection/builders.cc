// The connection tests' value builders.
#include "connection/builders.h"

#include <fmt/format.h>

namespace orlith::connection::testing {

// Zero-pads the month to two digits: month(3) gives "2024-03-01T00:00:00.000000Z", with
// microseconds, unlike the tests' whole-second literals.
std::string month(int m) { return fmt::format("2024-{:02}-01T00:00:00.000000Z", m); }

// The stamp number fills the seconds field: stamp(7) gives "2025-01-01T00:00:07.000000Z".
std::string stamp(int n) { return fmt::format("2025-01-01T00:00:{:02}.000000Z", n); }

graph::edge::EdgeAssertion edge(const std::string& from, const std::string& to, std::optional<std::string> branch,
                                std::string target) {
  // The source is always "a" and the relation "KNOWS"; the interval and branch are set afterwards
  // on the made assertion.
  auto e = graph::edge::EdgeAssertion::make("a", std::move(target), "KNOWS");
  e.valid_from = from;
  e.valid_to = to;
  e.branch = std::move(branch);
  return e;
}

ConceptUpsert concept_row(std::string id, std::string valid_from, std::optional<std::string> branch,
                          std::string title, std::string content) {
  // Designated initializers must follow the struct's declaration order.
  return ConceptUpsert{.id = std::move(id),
                       .title = std::move(title),
                       .content = std::move(content),
                       .embedding_model = std::nullopt,
                       .valid_from = std::move(valid_from),
                       .valid_to = kOpenEnd,
                       .retired = false,
                       .branch = std::move(branch)};
}

}  // namespace orlith::connection::testing
