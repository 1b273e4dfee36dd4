// The identifier rule.
#include "util/ids.h"

#include <gtest/gtest.h>

namespace orlith::util::ids {
namespace {

TEST(ValidateId, Table) {
  // The reason for any id containing '|', wherever in the id it appears.
  const std::string bar =
      "identifier contains the reserved character '|'; ['|'] delimits the transaction-log entity key, so an id "
      "carrying one is ambiguous";
  struct Case {
    std::string id;
    // Whitespace-only and non-ASCII ids are accepted. Only the empty id, '|' and U+0000 are
    // refused.
    std::string reason;  // empty: valid
  } cases[] = {
      {"c1", ""},
      {" ", ""},
      {"two words", ""},
      {"\xC3\xA9t\xC3\xA9", ""},  // non-ASCII letters
      {"", "identifier is empty"},
      {"|", bar},
      {"a|b", bar},
      {std::string("a\0b", 3), "identifier contains U+0000, which the transaction log cannot carry: it would read "
                               "back as a different id"},
  };
  for (const Case& c : cases) {
    auto r = validate_id(c.id);
    if (c.reason.empty()) {
      EXPECT_TRUE(r.has_value()) << c.id;
    } else {
      ASSERT_FALSE(r.has_value()) << c.id;
      EXPECT_EQ(r.error().kind(), error::Kind::InvalidId);
      EXPECT_EQ(*r.error().text("id"), c.id);
      EXPECT_EQ(*r.error().text("reason"), c.reason);
    }
  }
  // The message quotes the id and then appends the same reason text as the reason field.
  EXPECT_EQ(validate_id("a|b").error().message(), "invalid identifier \"a|b\": " + bar);
}

}  // namespace
}  // namespace orlith::util::ids
