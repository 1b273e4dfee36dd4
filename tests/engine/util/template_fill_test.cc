// The placeholder rule: bare placeholders continue after the previous one, numbered
// ones pick their argument, and a malformed constant is caught.
#include "util/template_fill.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orlith::util {
namespace {

TEST(TemplateFill, PlaceholderRule) {
  struct Case {
    const char* tmpl;
    const char* want;
  };
  const Case cases[] = {
      {"{}-{}-{}", "a-b-c"},
      {"no placeholders", "no placeholders"},
      // After a numbered placeholder a bare one continues from it, not from the last bare.
      {"{}.x = ?{} AND {0}.y = ?{2} AND {0}.z = ?{3}", "a.x = ?b AND a.y = ?c AND a.z = ?d"},
      {"{3}{}", "de"},
      {"{1}{}{0}{}", "bcab"},
      {"{{}} {}", "{} a"},
      {"'{{}}'", "'{}'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill(c.tmpl, {"a", "b", "c", "d", "e"}), c.want) << c.tmpl;
  }
}

TEST(TemplateFill, MalformedTemplatesAreProgramFaults) {
  for (const char* tmpl : {"{", "x}", "{a}", "{5}", "{}{}{}{}{}{}", "{4}{}"}) {
    EXPECT_THROW(fill(tmpl, {"a", "b", "c", "d", "e"}), std::logic_error) << tmpl;
  }
}

}  // namespace
}  // namespace orlith::util
