// The one order of every ranked list the vector reads return: by score, ties by
// identifier bytes, so equal scores never depend on the order rows arrived in.
#pragma once

#include <algorithm>
#include <vector>

namespace orlith::vector {

// Sorts stably by `score` (ascending, or with `descending` the other way), ties by
// `concept_id` bytes. Scores that do not compare (NaN) count as equal, so they fall to
// the identifier as well.
template <class T, class Score>
void sort_by_score_then_id(std::vector<T>& items, Score score, bool descending) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    const double sa = score(a), sb = score(b);
    if (descending ? sa > sb : sa < sb) return true;
    if (descending ? sb > sa : sb < sa) return false;
    return a.concept_id < b.concept_id;
  });
}

}  // namespace orlith::vector
