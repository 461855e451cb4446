/*
 * Checks the text side of the bridge between page and shell without opening a window. A request
 * string is parsed into id, command and arguments, or into an error that still carries an id.
 * Replies and events are formatted into text, which the tests parse again or compare literally.
 * Command names, event names and page addresses are judged by their text alone. The tests share no
 * state, so each can run by itself.
 */
#include "murmur_shell/protocol.hpp"

#include <gtest/gtest.h>

namespace protocol = murmur::shell::protocol;
using nlohmann::json;

TEST(BridgeProtocol, ParsesRequestsAndNamesTheFaultOfBadOnes) {
  auto ok = protocol::parse_request(R"({"id": 7, "cmd": "get_settings", "args": {"a": [1]}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, 7);
  EXPECT_EQ(ok->cmd, "get_settings");
  EXPECT_EQ(ok->args, json({{"a", {1}}}));

  auto no_args = protocol::parse_request(R"({"id": 1, "cmd": "x"})");
  ASSERT_TRUE(no_args);
  EXPECT_TRUE(no_args->args.is_object());

  // If the id could be read, the error keeps it so that the reply can be matched to its request:
  // {"id": 3} gives 3. A missing id, or the string "3", gives 0.
  struct Case {
    const char* text;
    std::int64_t id;  // id the error reply carries
    const char* fault;
  } cases[] = {
      {"{not json", 0, "not JSON"},
      {"[1,2]", 0, "not an object"},
      {R"({"cmd": "x"})", 0, "missing integer id"},
      {R"({"id": "3", "cmd": "x"})", 0, "missing integer id"},
      {R"({"id": 3})", 3, "missing command name"},
      {R"({"id": 4, "cmd": ""})", 4, "missing command name"},
      {R"({"id": 5, "cmd": "x", "args": [1]})", 5, "args must be an object"},
  };
  for (const auto& c : cases) {
    auto r = protocol::parse_request(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().id, c.id) << c.text;
    EXPECT_NE(r.error().message.find(c.fault), std::string::npos) << r.error().message;
  }
}

TEST(BridgeProtocol, RepliesCarryTheRequestIdAndSurviveInvalidText) {
  auto ok = json::parse(protocol::format_ok(9, {{"v", "caf\xc3\xa9"}}));
  EXPECT_EQ(ok, json({{"id", 9}, {"ok", true}, {"value", {{"v", "caf\xc3\xa9"}}}}));
  // A handler's error text with broken UTF-8 still yields a parseable reply.
  auto err = json::parse(protocol::format_error(9, json(std::string("bad \xff byte"))));
  EXPECT_EQ(err["ok"], false);
  EXPECT_EQ(err["id"], 9);
  EXPECT_TRUE(err["error"].is_string());
}

TEST(BridgeProtocol, PluginCommandNames) {
  auto pc = protocol::split_plugin_command("plugin:global-shortcut|register");
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->service, "global-shortcut");
  EXPECT_EQ(pc->command, "register");
  // Both parts must be non-empty, the separator must be present and the prefix is case-sensitive.
  for (const char* bad :
       {"get_settings", "plugin:", "plugin:|x", "plugin:x|", "plugin:x", "Plugin:a|b"})
    EXPECT_FALSE(protocol::split_plugin_command(bad)) << bad;
}

TEST(BridgeProtocol, WholeUrlsAndPagePaths) {
  struct Case {
    const char* url;
    bool full;
  };
  // A scheme must start with a letter, and its colon must come before any '?' or '#'. So data:
  // counts without slashes, while the colon in index.html?next=... comes too late.
  for (const Case& c :
       {Case{"app://localhost/index.html", true}, Case{"http://127.0.0.1:8420/", true},
        Case{"data:text/html,<p>", true}, Case{"about:blank", true}, Case{"index.html", false},
        Case{"/settings", false}, Case{"index.html?next=http://example.com/", false},
        Case{"page#https://x", false}, Case{"://nothing", false}, Case{"1ab://x", false}}) {
    EXPECT_EQ(murmur::shell::protocol::is_full_url(c.url), c.full) << c.url;
  }
}

TEST(BridgeProtocol, EventScriptIsOneCallWithThePayloadAsJson) {
  std::string s =
      protocol::event_script("deep-link://new-url", json::array({"murmurline://a'b\"c"}));
  // The && makes the script do nothing in a page that has not defined the function. The payload's
  // double quote must arrive escaped, or it would end the string early.
  EXPECT_EQ(
      s,
      "window.__murmurShellEvent&&window.__murmurShellEvent({\"event\":\"deep-link://new-url\","
      "\"payload\":[\"murmurline://a'b\\\"c\"]})");
  EXPECT_TRUE(protocol::valid_event_name("tray-toggle-recording"));
  EXPECT_FALSE(protocol::valid_event_name("a b"));
  EXPECT_FALSE(protocol::valid_event_name("x);alert(1"));
  EXPECT_FALSE(protocol::valid_event_name(""));
}
