// The page bridge's checks decide who may drive the application: a frame or
// a foreign page that reaches the message handler must get nothing, and the
// page itself must get exactly the operations its grant lists.
#include "shell/page_bridge.h"

#include <gtest/gtest.h>

#include "shell/command_dispatcher.h"

namespace harbrine {
namespace {

const std::string kKey = "00112233445566778899aabbccddeeff";
const std::vector<std::string> kOrigins{std::string(kAppOrigin)};

struct MessageCase {
  const char* what;
  std::string uri;
  std::string text;
  bool accepted;
  bool answered;  // a refusal with a reply
};

TEST(PageBridge, MessagesAreCheckedForOriginKeyAndShape) {
  const std::string ok =
      R"({"key":")" + kKey + R"(","kind":"invoke","id":7,"name":"get_statuses","args":{}})";
  // Refusals come in two kinds. A wrong origin or key gets silence even if the message has an id,
  // and so does a message without one. Once origin, key and id are right, a bad kind, name or args
  // is refused with a reply_id, so the page's call can fail instead of waiting. The look-alike
  // host begins with the whole app origin, so comparing a bare prefix would let it in.
  const std::vector<MessageCase> cases{
      {"the page itself", "harbrine://localhost/index.html", ok, true, false},
      {"the origin alone", "harbrine://localhost", ok, true, false},
      {"a look-alike host", "harbrine://localhost.evil/index.html", ok, false, false},
      {"another scheme", "https://example.com/", ok, false, false},
      {"the dev server in a normal build", "http://127.0.0.1:1420/", ok, false, false},
      {"no key", "harbrine://localhost/", R"({"kind":"invoke","id":1,"name":"x"})", false, false},
      {"a wrong key", "harbrine://localhost/",
       R"({"key":"00112233445566778899aabbccddeefe","kind":"invoke","id":1,"name":"x"})", false,
       false},
      {"a key of another length", "harbrine://localhost/",
       R"({"key":"0011","kind":"invoke","id":1,"name":"x"})", false, false},
      {"not JSON", "harbrine://localhost/", "{key", false, false},
      {"no id", "harbrine://localhost/", R"({"key":")" + kKey + R"(","kind":"invoke","name":"x"})",
       false, false},
      {"an unknown kind", "harbrine://localhost/",
       R"({"key":")" + kKey + R"(","kind":"eval","id":2,"name":"x"})", false, true},
      {"no name", "harbrine://localhost/", R"({"key":")" + kKey + R"(","kind":"invoke","id":2})",
       false, true},
      {"args not an object", "harbrine://localhost/",
       R"({"key":")" + kKey + R"(","kind":"invoke","id":2,"name":"x","args":[1]})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = read_page_message(c.text, kKey, c.uri, kOrigins);
    EXPECT_EQ(m.ok(), c.accepted);
    if (!m.ok()) {
      EXPECT_EQ(m.error().reply_id.has_value(), c.answered) << m.error().message;
    }
  }
  auto accepted = read_page_message(ok, kKey, "harbrine://localhost/", kOrigins);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted.value().id, 7u);
  EXPECT_EQ(accepted.value().name, "get_statuses");
  // The dev server counts only where the build trusts it.
  EXPECT_TRUE(read_page_message(ok, kKey, "http://127.0.0.1:1420/",
                                {std::string(kAppOrigin), std::string(kDevOrigin)})
                  .ok());
}

TEST(PageBridge, OperationsNeedTheirGrantAndTheMainWindow) {
  PagePermissions p;
  // A grant belongs to one operation: core:window:allow-minimize covers window.minimize but not
  // window.close, and the window's label must also be in windows.
  p.granted = {"core:app:allow-version", "core:window:allow-minimize", "opener:allow-open-url"};
  p.windows = {"main"};
  p.url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  EXPECT_TRUE(check_operation(p, "app.version", "main").ok());
  EXPECT_TRUE(check_operation(p, "window.minimize", "main").ok());
  EXPECT_FALSE(check_operation(p, "window.minimize", "other").ok());
  EXPECT_FALSE(check_operation(p, "window.close", "main").ok());      // not granted here
  EXPECT_FALSE(check_operation(p, "window.set_theme", "main").ok());  // never granted
  // window.set_title is refused as unknown rather than as not granted, and the message names it.
  auto unknown = check_operation(p, "window.set_title", "main");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "unknown operation window.set_title");
  for (const char* url : {"https://example.com", "http://a", "mailto:x@y", "tel:123"})
    EXPECT_TRUE(url_in_scope(p, url)) << url;
  for (const char* url : {"file:///etc/passwd", "ftp://x", "javascript:alert(1)",
                          "harbrine://localhost/", "HTTPS://x"})
    EXPECT_FALSE(url_in_scope(p, url)) << url;
}

// Each letter becomes a set of its lower and upper case, in that order whatever the input's case;
// digits stay as they are, and a glob character is escaped. So mp4 gives [mM][pP]4, while the star
// of a* matches a star and nothing else.
TEST(PageBridge, ImageFilterPatternsIgnoreLetterCase) {
  EXPECT_EQ(any_case_glob("png"), "*.[pP][nN][gG]");
  EXPECT_EQ(any_case_glob("JPeG"), "*.[jJ][pP][eE][gG]");
  EXPECT_EQ(any_case_glob("mp4"), "*.[mM][pP]4");
  EXPECT_EQ(any_case_glob("a*"), "*.[aA]\\*");
}

TEST(PageBridge, WhatGoesToThePageStaysData) {
  // The line holds a closing script tag, a quote and a call, which could take effect if they got
  // out of the string literal.
  std::string env = event_envelope("service-log", R"({"line":"</script>\"); alert(1); //"})");
  std::string script = delivery_script(env);
  // The envelope is one string literal handed to the deliver function.
  EXPECT_EQ(script.rfind("window.__HARBRINE_DELIVER__(\"", 0), 0u);
  EXPECT_EQ(script.substr(script.size() - 2), ");");
  const std::string_view prefix = "window.__HARBRINE_DELIVER__(";
  // Cuts off the call's prefix and the final ); to leave the quoted literal. Parsing it back must
  // give env byte for byte, which shows that the escaping changes nothing in the message.
  auto literal = json::parse(
      std::string_view(script).substr(prefix.size(), script.size() - prefix.size() - 2), 4);
  ASSERT_TRUE(literal.ok());
  ASSERT_TRUE(literal.value().is_string());
  EXPECT_EQ(literal.value().as_string(), env);
  // The last argument is already JSON, quotes included, and is pasted in as it stands.
  EXPECT_EQ(reply_envelope(3, false, R"("Command x not found")"),
            R"({"kind":"reply","id":3,"ok":false,"error":"Command x not found"})");
  // The script carries the key, since the page must put it in its messages.
  EXPECT_NE(bridge_user_script(kKey).find(kKey), std::string::npos);
  EXPECT_EQ(new_page_key().size(), 32u);
  EXPECT_NE(new_page_key(), new_page_key());
}

TEST(CommandReply, AnswersOnceAndRejectsWhenDropped) {
  std::vector<std::pair<bool, std::string>> got;
  {
    CommandReply reply([&](bool ok, std::string text) { got.emplace_back(ok, std::move(text)); });
    reply.resolve("1");
    // The first answer uses up the reply, so this late one is dropped without a second callback.
    reply.reject_text("late");
  }
  {
    // Leaves the block unanswered, so its destructor must reject; otherwise the caller would wait
    // for an answer that never comes.
    CommandReply dropped([&](bool ok, std::string text) { got.emplace_back(ok, std::move(text)); });
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(true, std::string("1")));
  EXPECT_FALSE(got[1].first);
  EXPECT_EQ(got[1].second, "\"the command was dropped without an answer\"");
  EXPECT_EQ(command_not_found("load_config"), "Command load_config not found");
}

}  // namespace
}  // namespace harbrine
