// The page parses the update state byte for byte, and the updater relies on
// a failed delivery coming back to it rather than being swallowed.
#include "app/emitters.h"

#include <gtest/gtest.h>

#include "shell/headless_app.h"

namespace harbrine {
namespace {

TEST(Emitters, UpdateStateKeepsItsBuildersOrder) {
  HeadlessApp app;
  ASSERT_TRUE(
      emit_update_state(app, json::Value(json::Object{
                                 {"revision", 3}, {"kind", "checking"}, {"origin", "startup"}}))
          .ok());
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "update-state");
  EXPECT_EQ(events[0].payload, R"({"revision":3,"kind":"checking","origin":"startup"})");
}

TEST(Emitters, ADeliveryFailureIsReturned) {
  HeadlessApp app;
  app.set_emit_failure("delivery failed");
  Status failed = emit_update_state(app, json::Value(json::Object{{"revision", 1}}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "delivery failed");
}

}  // namespace
}  // namespace harbrine
