// The model-name rule and the names it makes safe to splice into SQL.
#include "vector/model.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace orlith::vector::model {
namespace {

TEST(ModelName, NameRule) {
  // The longest accepted name has 48 characters, "m" followed by 47 zeros; appending one more
  // character (the bad list below) makes it one too long.
  const std::string longest = "m" + std::string(47, '0');
  for (const std::string& good : {std::string("a"), std::string("m1"), std::string("text_embed_3_small"),
                                  std::string("z_"), longest}) {
    // A name that passes the rule comes back unchanged: str() returns exactly the input.
    EXPECT_EQ(ORLITH_ASSERT_OK(ModelName::make(good)).str(), good);
  }
  // Refused inputs include the empty string, 49 characters, a leading digit or underscore,
  // uppercase, a hyphen, a space, bytes outside [a-z0-9_], and quote-and-semicolon text that would
  // end an SQL identifier early.
  for (const std::string& bad : {std::string(""), longest + "0", std::string("1m"), std::string("_m"),
                                 std::string("Mini"), std::string("mini-lm"), std::string("mini lm"),
                                 std::string("caf\xc3\xa9"), std::string("\xc3\xa9t\xc3\xa9"),
                                 std::string("m\"; DROP TABLE concepts; --")}) {
    auto r = ModelName::make(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), error::Kind::InvalidModelName);
    // Every refusal keeps the rejected input verbatim in its "model" text field, quotes included.
    EXPECT_EQ(*r.error().text("model"), bad);
  }
  // In the message, a double quote inside the name is escaped with a backslash, so the quoted name
  // stays readable.
  EXPECT_EQ(ModelName::make("a\"b").error().message(),
            "invalid embedding model name \"a\\\"b\": expected [a-z][a-z0-9_]* up to 48 characters");
}

TEST(ModelName, TableAndIndexNames) {
  auto m = ORLITH_ASSERT_OK(ModelName::make("minilm_l6"));
  // The table name is the name prefixed with "embeddings_", and the index name wraps it as
  // idx_embeddings_<name>_vec.
  EXPECT_EQ(m.table(), "embeddings_minilm_l6");
  EXPECT_EQ(m.index(), "idx_embeddings_minilm_l6_vec");
  EXPECT_EQ(m.to_string(), "minilm_l6");
}

}  // namespace
}  // namespace orlith::vector::model
