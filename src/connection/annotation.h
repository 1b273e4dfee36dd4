// One derived analytics value of a concept (a community label, a k-core shell). The
// engine checks nothing here: the table's foreign key and primary key decide, and a
// second value for the same concept and label replaces the first.
#pragma once

#include <string>

namespace orlith::connection {

struct Annotation {
  std::string concept_id;
  std::string label;  // namespaced by convention: "louvain.community", "kcore.shell"
  std::string value;  // a JSON text, opaque to the ledger

  bool operator==(const Annotation&) const = default;
};

}  // namespace orlith::connection
