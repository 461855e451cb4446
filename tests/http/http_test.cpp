// The HTTP client layer: an option libcurl refuses fails the call as Setup before anything is
// sent, and a request that is well formed reaches the transport (and fails there, not earlier).
#include "murmur_http/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture_server.hpp"

namespace http = murmur::http;

TEST(HttpLayer, ARefusedOptionIsASetupErrorAndNothingIsSent) {
  struct Case {
    std::string protocols;
    http::ErrorKind kind;
    std::string text_has;
  } cases[] = {
      // No protocol of this name: libcurl refuses the allow-list, so the call must not go on
      // without one.
      {"http,gopherish", http::ErrorKind::Setup, "libcurl refused CURLOPT_PROTOCOLS_STR"},
      // Port 1 on loopback: the request is made and the connection is refused.
      {"http,https", http::ErrorKind::Transport, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocols);
    http::Request req;
    req.url = "http://127.0.0.1:1/";
    req.protocols = c.protocols;
    bool header_seen = false;
    http::Handlers handlers;
    handlers.on_header = [&](std::string_view) { return header_seen = true; };
    auto got = http::perform(req, handlers);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().text;
    EXPECT_NE(got.error().text.find(c.text_has), std::string::npos) << got.error().text;
    EXPECT_FALSE(header_seen);
  }
}

// The check sees each request's connection before anything is written on it, a reused one too,
// and a refusal sends nothing at all.
TEST(HttpLayer, BeforeSendingSeesEveryConnectionAndARefusalSendsNothing) {
  murmurline::testing::CaptureServer server;
  http::ConnectionCache cache;
  std::vector<http::ConnectionEnds> seen;
  bool refuse = false;
  http::Request req;
  req.url = server.base() + "/probe";
  req.share = &cache;
  req.before_sending = [&](const http::ConnectionEnds& ends) -> std::optional<std::string> {
    seen.push_back(ends);
    if (refuse) return "not this one";
    return std::nullopt;
  };
  ASSERT_TRUE(http::perform(req));
  refuse = true;
  auto got = http::perform(req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, http::ErrorKind::Refused);
  EXPECT_EQ(got.error().text, "not this one");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& ends : seen) {
    EXPECT_EQ(ends.remote_ip, "127.0.0.1");
    EXPECT_EQ(ends.remote_port, server.port());
    EXPECT_NE(ends.local_port, 0);
  }
  EXPECT_EQ(seen[0].local_port, seen[1].local_port) << "the second request reuses the connection";
  EXPECT_FALSE(seen[0].reused);
  EXPECT_TRUE(seen[1].reused);
  EXPECT_EQ(server.log().size(), 1u);
}
