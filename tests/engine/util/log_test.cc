// The logging facade: silent without a sink, structured events with one.
#include "util/log.h"

#include <gtest/gtest.h>

namespace orlith::log {
namespace {

TEST(Log, NoSinkByDefault) {
  EXPECT_FALSE(enabled());
  warn("orlith::test", "dropped");  // must not crash or go anywhere
}

TEST(Log, CaptureKeepsLevelTargetMessageAndFields) {
  {
    ScopedCapture capture;
    EXPECT_TRUE(enabled());
    warn("orlith::util::clock", "unparsable stamp", {{"stamp", "x"}});
    debug("orlith::temporal::snapshot", "anchor");
    auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, Level::Warn);
    EXPECT_EQ(events[0].target, "orlith::util::clock");
    EXPECT_EQ(events[0].message, "unparsable stamp");
    EXPECT_EQ(events[0].fields, (std::vector<Field>{{"message", "unparsable stamp"}, {"stamp", "x"}}));
    ASSERT_NE(events[0].field("stamp"), nullptr);
    EXPECT_EQ(events[1].level, Level::Debug);
  }
  EXPECT_FALSE(enabled());
}

}  // namespace
}  // namespace orlith::log
