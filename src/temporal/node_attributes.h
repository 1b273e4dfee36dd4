// One concept's text as believed at an instant. It is what a fold keeps per concept,
// what a snapshot stores, and what as-of reads hand back.
#pragma once

#include <optional>
#include <string>

namespace orlith::temporal::as_of {

// Carries neither the concept's validity interval nor its retired flag: a retired
// concept is simply absent from a state.
struct NodeAttributes {
  std::string id;
  std::string title;
  std::string content;
  std::optional<std::string> embedding_model;

  bool operator==(const NodeAttributes&) const = default;
};

}  // namespace orlith::temporal::as_of
